/*
 * Answers the same host questions through the Win32 API, turning wide text into UTF-8 on the way
 * out. Interfaces and MachineAddresses both fill a byte buffer with GetAdaptersAddresses and walk
 * the linked records inside it, so that buffer must outlive the walk; the results are copies.
 * MachineIdentifier reads the registry and falls back on ComputerName. winsock2.h has to come
 * before windows.h, which may otherwise pull in the older, conflicting winsock.h.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/hostinfo.h"
#include "internal/platform/utf16_windows.h"
#include "internal/platform/win32_error_windows.h"

namespace corvane::platform {

int ProcessID() { return static_cast<int>(GetCurrentProcessId()); }

// The host name without a domain, as the system shows it; the NetBIOS name where
// it has none.
std::string ComputerName() {
  wchar_t buf[256] = {};
  DWORD n = 256;
  // `n` goes in as the buffer's capacity and comes back as the length without the terminator.
  if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n) && n > 0) return Utf8(std::wstring_view(buf, n));
  // The failed call may have changed `n`, so the capacity is set again.
  n = 256;
  if (GetComputerNameW(buf, &n)) return Utf8(std::wstring_view(buf, n));
  return "";
}

core::Result<std::vector<Interface>> Interfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<unsigned char> buf(16 << 10);
  ULONG size = static_cast<ULONG>(buf.size());
  ULONG rc = 0;
  // The list may grow between the calls.
  for (int tries = 0; tries < 4; ++tries) {
    // On ERROR_BUFFER_OVERFLOW the call writes the needed byte count to `size`; the buffer grows
    // to it and the next try passes the same `size`. If the fourth try still overflows, that code
    // is reported as the error below.
    rc = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc != ERROR_BUFFER_OVERFLOW) break;
    buf.resize(size);
  }
  std::vector<Interface> out;
  // No adapter with a matching address is an empty list, not a failure.
  if (rc == ERROR_NO_DATA) return out;
  if (rc != ERROR_SUCCESS) return core::Fail(Win32Error("GetAdaptersAddresses", rc));
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    Interface ifc;
    ifc.name = a->FriendlyName ? Utf8(a->FriendlyName) : std::string(a->AdapterName);
    ifc.index = static_cast<int>(a->IfIndex);
    ifc.up = a->OperStatus == IfOperStatusUp;
    // Windows gives one operational state here, so `up` and `running` are always equal.
    ifc.running = ifc.up;
    ifc.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    ifc.pointToPoint = a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL;
    // Derived from the interface type: whatever is neither loopback nor point-to-point counts as
    // able to broadcast.
    ifc.broadcast = !ifc.loopback && !ifc.pointToPoint;
    ifc.multicast = !(a->Flags & IP_ADAPTER_NO_MULTICAST);
    if (a->PhysicalAddressLength == 6) {
      const BYTE* m = a->PhysicalAddress;
      std::string mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
      if (mac != "00:00:00:00:00:00") ifc.hardwareAddr = mac;
    }
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      auto* sin = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
      InterfaceAddr ia;
      ia.ipv4 = ntohl(sin->sin_addr.s_addr);
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      ia.ip = text;
      // The field is a byte that may hold more than 32; the cap keeps the shift below from going
      // negative.
      ia.prefixLen = std::min<int>(u->OnLinkPrefixLength, 32);
      if (ifc.broadcast) {
        uint32_t mask = ia.prefixLen == 0 ? 0 : ~uint32_t{0} << (32 - ia.prefixLen);
        in_addr b{};
        b.s_addr = htonl(ia.ipv4 | ~mask);
        char btext[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &b, btext, sizeof btext);
        ia.broadcast = btext;
      }
      ifc.addrs.push_back(std::move(ia));
    }
    out.push_back(std::move(ifc));
  }
  // Ordered by interface index, as on Linux.
  std::sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return out;
}

core::Result<std::vector<std::string>> MachineAddresses() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<unsigned char> buf(16 << 10);
  ULONG size = static_cast<ULONG>(buf.size());
  ULONG rc = 0;
  for (int tries = 0; tries < 4; ++tries) {
    // AF_UNSPEC asks for IPv4 and IPv6 together; the retry works as in Interfaces.
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc != ERROR_BUFFER_OVERFLOW) break;
    buf.resize(size);
  }
  std::vector<std::string> out;
  if (rc == ERROR_NO_DATA) return out;
  if (rc != ERROR_SUCCESS) return core::Fail(Win32Error("GetAdaptersAddresses", rc));
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
      } else if (sa->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      // Keeps the first of equal texts, which can occur because inet_ntop writes no IPv6 zone.
      if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
  }
  return out;
}

// Setup writes MachineGuid once; the 64-bit view holds it for a 64-bit program.
std::string MachineIdentifier() {
  wchar_t buf[128] = {};
  // In bytes, not characters, as the registry call counts.
  DWORD bytes = sizeof buf;
  HKEY key = nullptr;
  // Without KEY_WOW64_64KEY a 32-bit program would be redirected to the 32-bit view of this key.
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ | KEY_WOW64_64KEY,
                          &key);
  if (rc == ERROR_SUCCESS) {
    rc = RegGetValueW(key, nullptr, L"MachineGuid", RRF_RT_REG_SZ, nullptr, buf, &bytes);
    RegCloseKey(key);
  }
  if (rc == ERROR_SUCCESS) {
    // RegGetValueW ends string data with a zero, so the view can find its length by itself.
    std::string id = Utf8(std::wstring_view(buf));
    if (!id.empty()) return id;
  }
  return ComputerName();
}

std::optional<std::string> EnvironmentVariable(const std::string& name) {
  std::wstring wide = Utf16(name);
  // A return of 0 can mean an empty value as well as a failure. Clearing the last error first
  // keeps an old ERROR_ENVVAR_NOT_FOUND from making a set variable look unset.
  SetLastError(ERROR_SUCCESS);
  // With no buffer the call returns the size needed, terminator included: 4 for "abc".
  DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The value may change between the two calls: ask again while it grew.
  std::wstring v(n, L'\0');
  for (;;) {
    DWORD got = GetEnvironmentVariableW(wide.c_str(), v.data(), static_cast<DWORD>(v.size()));
    if (got == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    // On success `got` leaves out the terminator, so it is smaller than the buffer: "abc" gives 3
    // against 4, and the string is cut to 3. Otherwise it is the new size needed, terminator
    // included: had the value become "abcdef", 7 would come back and the next round would use a
    // buffer of 7.
    if (got < v.size()) {
      v.resize(got);
      return Utf8(v);
    }
    v.resize(got);
  }
}

}  // namespace corvane::platform

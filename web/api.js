// Requests to the JSON API of the same origin.

// A 401 outside the sign-in routes may mean the admin session has ended (a restart of the
// server ends every session). The shell registers what to do then: ask /auth, and show
// the gate when the session is gone. A caller sees its error only after that, so that a
// refresh can stop instead of painting every panel "unavailable".
let onUnauthorized = async () => {};
export function setUnauthorizedHandler(fn) {
  onUnauthorized = fn;
}
export async function unauthorized(path, status) {
  if (status !== 401 || path.startsWith("/auth")) return;
  try {
    await onUnauthorized();
  } catch {
    // the caller reports its own failure
  }
}

export async function api(path, opts = {}) {
  const r = await fetch("/api/v1" + path, opts);
  await unauthorized(path, r.status);
  let body = {};
  try {
    body = await r.json();
  } catch {
    body = {};
  }
  if (r.status < 200 || r.status > 299) {
    const text = body && typeof body.error === "string" && body.error ? body.error : r.statusText || `HTTP ${r.status}`;
    const e = new Error(text);
    e.status = r.status;
    throw e;
  }
  return body ?? {};
}

export function jsonBody(method, value) {
  return { method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(value) };
}

# A second implementation of the profile field format, for cross-checks:
#   decrypt KEYHEX VALUE...  prints each plain text on its own line (hex-encoded)
#   encrypt KEYHEX TEXT      prints one sealed value
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

PREFIX = "cvnenc:v1:"
mode, key = sys.argv[1], bytes.fromhex(sys.argv[2])
aes = AESGCM(key)
if mode == "decrypt":
    for v in sys.argv[3:]:
        raw = base64.b64decode(v[len(PREFIX):], validate=True)
        print(aes.decrypt(raw[:12], raw[12:], None).hex())
else:
    nonce = os.urandom(12)
    print(PREFIX + base64.b64encode(nonce + aes.encrypt(nonce, sys.argv[3].encode(), None)).decode())

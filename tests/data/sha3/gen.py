# Writes hashlib.txt: SHA-3 and SHAKE outputs from Python's hashlib for the
# counting message (byte i is i mod 256) of each length.
#   python3 tests/data/sha3/gen.py > tests/data/sha3/hashlib.txt
import hashlib

LENGTHS = [0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 1000]
print("# function input-length output-length output-hex (from hashlib; see gen.py)")
for n in LENGTHS:
    msg = bytes(i & 0xFF for i in range(n))
    print("sha3_256", n, 32, hashlib.sha3_256(msg).hexdigest())
    print("sha3_512", n, 64, hashlib.sha3_512(msg).hexdigest())
    print("shake128", n, 400, hashlib.shake_128(msg).hexdigest(400))
    print("shake256", n, 300, hashlib.shake_256(msg).hexdigest(300))

// The age-encryption package on Node.js as a command-line peer for the
// interoperability matrix (matrix.R). One operation per run:
//
//   node peer.mjs keygen [-pq]              identity line, then its recipient (-pq: the
//                                           hybrid post-quantum type)
//   node peer.mjs recipients KEYFILE        the recipient of each identity in a key file
//   node peer.mjs encrypt [-r RECIPIENT]... [-P PASSFILE [-w WORK_FACTOR]] [-a] IN OUT
//   node peer.mjs decrypt [-i KEYFILE]... [-P PASSFILE] IN OUT
//
// A passphrase is read from a file, all of it, as UTF-8 (the caller writes
// the exact bytes; no locale is involved). Decryption reads armored input
// (it starts with the armor's begin line) and binary input. Failures go to
// stderr with exit status 1.
import { readFileSync, writeFileSync } from "node:fs";
import * as age from "age-encryption";

const ARMOR_BEGIN = "-----BEGIN AGE ENCRYPTED FILE-----";

function fail(message) {
  process.stderr.write(`peer: ${message}\n`);
  process.exit(1);
}

// Key files as age-keygen writes them: one identity per line, "#" comments
// and blank lines ignored.
function readIdentities(path) {
  const keys = readFileSync(path, "utf8")
    .split("\n")
    .map((line) => line.replace(/\r$/, "").trim())
    .filter((line) => line !== "" && !line.startsWith("#"));
  if (keys.length === 0) fail(`no identity in ${path}`);
  return keys;
}

// Options before the operands; a flag with a value takes the next argument.
function parse(args, withValue, flags) {
  const opts = {};
  for (const f of withValue) opts[f] = [];
  for (const f of flags) opts[f] = false;
  const rest = [];
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    if (withValue.includes(a)) {
      if (i + 1 >= args.length) fail(`${a} needs a value`);
      opts[a].push(args[++i]);
    } else if (flags.includes(a)) {
      opts[a] = true;
    } else {
      rest.push(a);
    }
  }
  return { opts, rest };
}

async function encrypt(args) {
  const { opts, rest } = parse(args, ["-r", "-P", "-w"], ["-a"]);
  if (rest.length !== 2) fail("encrypt needs IN and OUT");
  const e = new age.Encrypter();
  if (opts["-P"].length > 0) {
    e.setPassphrase(readFileSync(opts["-P"][0], "utf8"));
    if (opts["-w"].length > 0) e.setScryptWorkFactor(Number(opts["-w"][0]));
  }
  for (const r of opts["-r"]) e.addRecipient(r);
  const ciphertext = await e.encrypt(new Uint8Array(readFileSync(rest[0])));
  writeFileSync(rest[1], opts["-a"] ? age.armor.encode(ciphertext) : ciphertext);
}

async function decrypt(args) {
  const { opts, rest } = parse(args, ["-i", "-P"], []);
  if (rest.length !== 2) fail("decrypt needs IN and OUT");
  const d = new age.Decrypter();
  for (const path of opts["-P"]) d.addPassphrase(readFileSync(path, "utf8"));
  for (const path of opts["-i"]) for (const key of readIdentities(path)) d.addIdentity(key);
  let input = new Uint8Array(readFileSync(rest[0]));
  const head = new TextDecoder().decode(input.subarray(0, ARMOR_BEGIN.length));
  if (head === ARMOR_BEGIN) input = age.armor.decode(new TextDecoder().decode(input));
  writeFileSync(rest[1], await d.decrypt(input));
}

async function main() {
  const [op, ...args] = process.argv.slice(2);
  switch (op) {
    case "keygen": {
      const identity =
        args[0] === "-pq" ? await age.generateHybridIdentity() : await age.generateX25519Identity();
      process.stdout.write(`${identity}\n${await age.identityToRecipient(identity)}\n`);
      break;
    }
    case "recipients":
      for (const key of readIdentities(args[0])) {
        process.stdout.write(`${await age.identityToRecipient(key)}\n`);
      }
      break;
    case "encrypt":
      await encrypt(args);
      break;
    case "decrypt":
      await decrypt(args);
      break;
    default:
      fail(`unknown operation '${op}'`);
  }
}

main().catch((err) => fail(err && err.message ? err.message : String(err)));

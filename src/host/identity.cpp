// Identity lists, identity parsing, recipient strings and key files.
//
// Key file text, as written: per key one block
//   "# created: <created>\n# public key: <age1...>\n<AGE-SECRET-KEY-1...>\n"
// (for a hybrid key "age1pq1..." and "AGE-SECRET-KEY-PQ-1...").
// As read: lines split at "\n", trimmed of space, TAB and CR; a line that
// starts "AGE-SECRET-KEY-" in any case must be an identity of a known type,
// a NUL byte anywhere is refused, and everything else is a comment (stored
// key files may carry notes). A file that starts with the age version line,
// or whose first non-blank line is the armor begin line, is an encrypted
// key file. Failures name the line, never its content: it may hold a key.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "format/format.h"
#include "host/host.h"
#include "runtime/runtime.h"

// A key file must be smaller than 1 MiB.
static const size_t KEYFILE_MAX = 0xFFFFF;
// The created text of a written key file takes at most 99 bytes, so that
// an X25519 key's block is at most 263 bytes.
static const size_t CREATED_MAX = 99;
static const size_t KEYBLOCK_MAX = 263;

// Copies text into msg (size bytes), cut and terminated. Returns msg.
static const char *copytext(char *msg, size_t size, const char *text)
{
    snprintf(msg, size, "%s", text);
    return msg;
}

// Moves a block that holds secrets into a bigger one. realloc would hand
// the old block back to the allocator without wiping it, so the copy, wipe
// and free are done here. Returns the new block, or null with the old one
// untouched.
static void *growsecret(void *old, size_t oldsize, size_t newsize)
{
    void *block = sys_malloc(newsize);
    if (!block)
        return nullptr;
    if (old) {
        memcpy(block, old, oldsize);
        wipe(old, oldsize);
        sys_free(old);
    }
    return block;
}

/// Identity lists ///

// Makes room for one more entry (4, then doubling). Returns 0, or -1 with
// the array unchanged.
static int secretarray_reserve(secretarray *a)
{
    if (a->count < a->capacity)
        return 0;
    int64_t capacity = a->capacity ? 2 * a->capacity : 4;
    void *block = growsecret(a->data, static_cast<size_t>(a->capacity) * a->size,
                             static_cast<size_t>(capacity) * a->size);
    if (!block)
        return -1;
    a->data = static_cast<uint8_t *>(block);
    a->capacity = capacity;
    return 0;
}

static void secretarray_free(secretarray *a)
{
    if (a->data) {
        wipe(a->data, static_cast<size_t>(a->capacity) * a->size);
        sys_free(a->data);
    }
    a->data = nullptr;
    a->count = a->capacity = 0;
}

void idlist_init(idlist *list)
{
    list->types = {nullptr, 1, 0, 0};
    list->x25519 = {nullptr, sizeof(x25519identity), 0, 0};
    list->pq = {nullptr, sizeof(pqidentity), 0, 0};
}

void idlist_free(idlist *list)
{
    secretarray_free(&list->types);
    secretarray_free(&list->x25519);
    secretarray_free(&list->pq);
}

identityset idlist_identities(const idlist *list)
{
    return {reinterpret_cast<const x25519identity *>(list->x25519.data),
            static_cast<uint64_t>(list->x25519.count),
            reinterpret_cast<const pqidentity *>(list->pq.data),
            static_cast<uint64_t>(list->pq.count)};
}

int idlist_push(idlist *list, int type, const uint8_t secret[32])
{
    secretarray *a = type == IDENTITY_PQ ? &list->pq : &list->x25519;
    if (secretarray_reserve(&list->types) < 0 || secretarray_reserve(a) < 0)
        return IDENTITY_NOMEMORY;
    uint8_t *slot = a->data + static_cast<size_t>(a->count) * a->size;
    if (type == IDENTITY_PQ) {
        pqexpand(reinterpret_cast<pqidentity *>(slot), secret);
    } else {
        // The public key is computed once here; decryption uses it for every
        // stanza it tries.
        x25519identity *id = reinterpret_cast<x25519identity *>(slot);
        memcpy(id->secret, secret, 32);
        if (!x25519pub(id->pub, secret)) {
            wipe(id, sizeof *id);
            return 0;
        }
    }
    a->count++;
    list->types.data[list->types.count++] = static_cast<uint8_t>(type);
    return 1;
}

// 1 when text starts with prefix (upper case) in either case; ASCII only,
// independent of the C locale.
static int hasprefix(const char *text, const char *prefix)
{
    for (; *prefix; text++, prefix++) {
        char c = *text >= 'a' && *text <= 'z' ? static_cast<char>(*text - 32) : *text;
        if (c != *prefix)
            return 0;
    }
    return 1;
}

int idlist_add(idlist *list, const char *text)
{
    // The identity types, by prefix ("AGE-SECRET-KEY-1" cannot start the
    // other); a new type is added here.
    int type = hasprefix(text, "AGE-SECRET-KEY-PQ-") ? IDENTITY_PQ : IDENTITY_X25519;
    size_t len = type == IDENTITY_PQ ? PQ_IDENTITY_LEN : X25519_IDENTITY_LEN;
    if (strlen(text) != len)
        return 0;
    // The decoders lower the text in place; they get a private copy.
    char copy[PQ_IDENTITY_LEN + 1];
    uint8_t secret[32];
    memcpy(copy, text, len + 1);
    int ok = type == IDENTITY_PQ ? pqprivkey(copy, secret) : x25519privkey(copy, secret);
    wipe(copy, sizeof copy);
    if (ok)
        ok = idlist_push(list, type, secret);
    wipe(secret, sizeof secret);
    return ok;
}

size_t idlist_recipient(const idlist *list, int type, int64_t at, char *out)
{
    if (type == IDENTITY_PQ) {
        const pqidentity *id = reinterpret_cast<const pqidentity *>(list->pq.data) + at;
        return bech32encode("age1pq", id->recipient, PQ_RECIPIENT_SIZE, out, PQ_RECIPIENT_LEN)
                   ? PQ_RECIPIENT_LEN
                   : 0;
    }
    const x25519identity *id = reinterpret_cast<const x25519identity *>(list->x25519.data) + at;
    return bech32encode("age", id->pub, 32, out) ? X25519_RECIPIENT_LEN : 0;
}

// Removes leading and trailing space, TAB and CR in place.
static char *trim(char *line)
{
    while (*line == ' ' || *line == '\t' || *line == '\r')
        line++;
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\r'))
        n--;
    line[n] = 0;
    return line;
}

// 1 when the key file text is an age file: it starts with the version line
// (binary), or its first non-blank line is the armor begin line.
static int encrypted_keyfile(const char *text, size_t length)
{
    if (length >= 22 && memcmp(text, age_version_line, 21) == 0 && text[21] == '\n')
        return 1;
    size_t at = 0;
    while (at < length && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' ||
                           text[at] == '\n'))
        at++;
    size_t end = at;
    while (end < length && text[end] != '\n')
        end++;
    while (end > at && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
        end--;
    return end - at == 34 && memcmp(text + at, armorfirst, 34) == 0;
}

// Adds the identities of a key file's text (length bytes, NUL-terminated
// after them, rewritten in place) to a. Returns null, or the failure text
// (a constant, or written into msg of 512 bytes).
static const char *keyfile_lines(char *text, size_t length, idlist *a, char *msg)
{
    if (encrypted_keyfile(text, length))
        return "passphrase-encrypted key files are not supported";
    // A NUL would end the text early for the line walk below, hiding what
    // follows it: refused wherever it is.
    if (const char *nul = static_cast<const char *>(memchr(text, 0, length))) {
        size_t line = 1;
        for (const char *p = text; p < nul; p++)
            line += *p == '\n';
        snprintf(msg, 512, "key file line %zu: NUL byte", line);
        return msg;
    }
    int64_t before = a->types.count;
    size_t number = 1;
    for (char *line = text; line; number++) {
        char *newline = strchr(line, '\n');
        if (newline)
            *newline = 0;
        char *trimmed = trim(line);
        line = newline ? newline + 1 : nullptr;
        if (!hasprefix(trimmed, "AGE-SECRET-KEY-"))
            continue;
        int added = idlist_add(a, trimmed);
        if (added == IDENTITY_NOMEMORY)
            return "out of memory";
        if (added != 1) {
            snprintf(msg, 512, "key file line %zu: invalid identity", number);
            return msg;
        }
    }
    if (a->types.count == before)
        return "no age identities in key file";
    return nullptr;
}

// Adds the identities of the key file at path to a. Returns null, or the
// failure text (a constant, or copied into msg of 512 bytes).
static const char *read_keyfile(const char *path, idlist *a, char *msg)
{
    int fd = sys_open_read(path);
    if (fd < 0)
        return copytext(msg, 512, strerror(errno));
    size_t cap = 4096, filled = 0;
    char *buf = static_cast<char *>(sys_malloc(cap));
    if (!buf) {
        sys_close(fd);
        return "out of memory";
    }
    for (;;) {
        if (filled == cap - 1) {
            char *bigger = static_cast<char *>(growsecret(buf, cap, 2 * cap));
            if (!bigger) {
                wipe(buf, cap);
                sys_free(buf);
                sys_close(fd);
                return "out of memory";
            }
            buf = bigger;
            cap *= 2;
        }
        int64_t got = sys_read(fd, buf + filled, cap - filled - 1);
        if (got < 0) {
            int err = errno;
            wipe(buf, cap);
            sys_free(buf);
            sys_close(fd);
            return copytext(msg, 512, strerror(err));
        }
        if (got == 0)
            break;
        filled += static_cast<size_t>(got);
        if (filled > KEYFILE_MAX) {
            wipe(buf, cap);
            sys_free(buf);
            sys_close(fd);
            return "key file is too large";
        }
    }
    sys_close(fd);
    buf[filled] = 0;
    const char *failure = keyfile_lines(buf, filled, a, msg);
    wipe(buf, cap);
    sys_free(buf);
    return failure;
}

// A path is named in a message unless it looks like a mistyped identity
// string, which must never reach a message.
static int looks_secret(const char *path) { return strcasestr(path, "SECRET-KEY-") != nullptr; }

SEXP age_c_identity_parse(SEXP identities, SEXP is_file)
{
    eclear();
    if (TYPEOF(identities) != STRSXP || TYPEOF(is_file) != LGLSXP)
        return result_error("identity", "invalid identity input");
    R_xlen_t n = XLENGTH(identities);
    if (n == 0 || XLENGTH(is_file) != n)
        return result_error("identity", "no identities supplied");
    // Every R call that may allocate or raise comes before the first key
    // is held: the flags, the strings (materialised at once, so that no
    // ALTREP method runs later) and the pair with its still empty handle.
    const int *flags = LOGICAL(is_file);
    const SEXP *strings = STRING_PTR_RO(identities);
    SEXP pair = Rf_protect(result_ok(identity_alloc()));

    idlist keys;
    idlist_init(&keys);
    char msg[512], named[PATHMSG_MAX];
    const char *failure = nullptr;
    for (R_xlen_t i = 0; i < n && !failure; i++) {
        SEXP element = strings[i];
        if (element == R_NaString || flags[i] == R_NaInt) {
            failure = "invalid identity string";
        } else if (!flags[i]) {
            // A direct identity string is taken exactly as given, untrimmed.
            int added = idlist_add(&keys, R_CHAR(element));
            if (added == IDENTITY_NOMEMORY)
                failure = "out of memory";
            else if (added != 1)
                failure = "failed to parse identity";
        } else {
            // Failures written into msg (the system's text, or a damaged line
            // by its number) name the file; the refusals of a whole file
            // (too large, encrypted, no identities) are constants.
            const char *path = R_CHAR(element);
            failure = read_keyfile(path, &keys, msg);
            if (failure == msg && !looks_secret(path))
                failure = pathmessage(named, failure, path);
        }
    }
    idlist *list = nullptr;
    if (!failure && !(list = static_cast<idlist *>(sys_malloc(sizeof *list))))
        failure = "out of memory";
    if (failure) {
        idlist_free(&keys);
        Rf_unprotect(1);
        return result_error("identity", failure);
    }
    // The spare entries stay with the arrays; they never held a key.
    *list = keys;
    identity_wrap(VECTOR_ELT(pair, 1), list);
    Rf_unprotect(1);
    return pair;
}

SEXP age_c_identity_pubkeys(SEXP handle)
{
    eclear();
    idlist *list = identity_get(handle);
    if (!list)
        return result_bad_identity();
    int64_t count = list->types.count, seen[2] = {0, 0};
    SEXP strings = Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(count)));
    // Public keys only: nothing here needs wiping.
    char text[PQ_RECIPIENT_LEN + 1];
    for (int64_t i = 0; i < count; i++) {
        int type = list->types.data[i];
        size_t len = idlist_recipient(list, type, seen[type]++, text);
        if (!len) {
            Rf_unprotect(1);
            return result_error("identity", "failed to encode public key");
        }
        SET_STRING_ELT(strings, static_cast<R_xlen_t>(i),
                       Rf_mkCharLen(text, static_cast<int>(len)));
    }
    Rf_unprotect(1);
    return result_ok(strings);
}

// Upper-cases ASCII letters without a branch on the (secret) character, and
// independently of the C locale: toupper() leaves 'i' alone in Turkish
// locales, which would write a mixed-case, unreadable identity.
static void asciiupper(char *text)
{
    for (; *text; text++) {
        int32_t d = static_cast<uint8_t>(*text) - 'a';
        // 1 exactly when 0 <= d < 26: both ~d and d - 26 are negative.
        uint32_t lower = static_cast<uint32_t>(~d & (d - 26)) >> 31;
        *text = static_cast<char>(*text - static_cast<char>(lower << 5));
    }
}

// A created text is one line of the key file: a line break in it would
// forge further lines, identities included.
static int created_valid(const char *created)
{
    return created && !strpbrk(created, "\r\n");
}

SEXP age_c_identity_write(SEXP handle, SEXP path, SEXP created, SEXP overwrite)
{
    eclear();
    idlist *list = identity_get(handle);
    if (!list)
        return result_bad_identity();
    const char *target = arg_text(path);
    const char *stamp = arg_text(created);
    int replace = Rf_asLogical(overwrite) == 1;
    if (!target)
        return result_error("io", "path must be a non-NA string");
    if (!created_valid(stamp))
        return result_error("io", "created text must be a non-NA string without line breaks");

    char msg[PATHMSG_MAX];
    outfile out;
    if (open_output(&out, target, replace, msg) < 0)
        return result_error("io", msg);

    // One block per identity, in the handle's order; the line buffer holds
    // a hybrid block with the longest created text.
    char line[KEYBLOCK_MAX + (PQ_RECIPIENT_LEN - X25519_RECIPIENT_LEN) +
              (PQ_IDENTITY_LEN - X25519_IDENTITY_LEN) + 1];
    char idtext[PQ_IDENTITY_LEN + 1], rcpt[PQ_RECIPIENT_LEN + 1];
    const char *kind = nullptr, *failure = nullptr;
    if (strlen(stamp) > CREATED_MAX) {
        kind = "io";
        failure = "failed to write key file";
    }
    int64_t seen[2] = {0, 0};
    for (int64_t i = 0; i < list->types.count && !failure; i++) {
        int type = list->types.data[i];
        int64_t at = seen[type]++;
        const uint8_t *secret =
            type == IDENTITY_PQ
                ? (reinterpret_cast<const pqidentity *>(list->pq.data) + at)->seed
                : (reinterpret_cast<const x25519identity *>(list->x25519.data) + at)->secret;
        if (!idlist_recipient(list, type, at, rcpt) ||
            !bech32encode(type == IDENTITY_PQ ? "age-secret-key-pq-" : "age-secret-key-", secret,
                          32, idtext)) {
            kind = "identity";
            failure = "failed to encode key";
            break;
        }
        asciiupper(idtext);
        int n = snprintf(line, sizeof line, "# created: %s\n# public key: %s\n%s\n", stamp, rcpt,
                         idtext);
        if (n < 0 || static_cast<size_t>(n) >= sizeof line ||
            writeall(out.fd, line, static_cast<uint64_t>(n)) < 0) {
            kind = "io";
            failure = "failed to write key file";
        }
    }
    wipe(line, sizeof line);
    wipe(idtext, sizeof idtext);
    if (failure) {
        age_discard_output(&out);
        return result_error(kind, failure);
    }
    if (commit_output(&out, msg) < 0)
        return result_error("io", msg);
    return result_ok(Rf_ScalarLogical(1));
}

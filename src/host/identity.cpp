// Identity lists, identity parsing, recipient strings and key files.
//
// Key file text, as written: per key one block
//   "# created: <created>\n# public key: <age1...>\n<AGE-SECRET-KEY-1...>\n"
// (for a hybrid key "age1pq1..." and "AGE-SECRET-KEY-PQ-1...").
// As read, as age reads it: lines split at "\n" (a CR before it belongs to
// the line end); every line is blank, a "#" comment or an identity in upper
// case, with nothing around it. Any other line (a lower-case identity, one
// with spaces around it, a pasted fragment, a recipient, a plugin or SSH
// key) and a NUL byte anywhere are refused, so that a key file read here is
// one every age tool reads. A file that starts with the age version line,
// or whose first non-blank line is the armor begin line, is an encrypted
// key file: an age file, to a passphrase, of such a text. It is decrypted
// into a memory stream (wiped when closed) and read by the same rules.
// Failures name the line, never its content: it may hold a key.
//
// Recipients files (as `age -R` reads them): one recipient string per
// line, trimmed as key-file lines are; blank lines and lines that start
// with "#" are ignored.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "format/format.h"
#include "host/host.h"
#include "runtime/runtime.h"

// A key file must be smaller than 1 MiB, a recipients file smaller than
// 4 MiB (1024 hybrid recipients take 2 MiB).
static const size_t KEYFILE_MAX = 0xFFFFF;
static const size_t RECIPIENTS_MAX = 0x3FFFFF;
// The created text of a written key file takes at most 99 bytes, so that
// an X25519 key's block is at most 263 bytes.
static const size_t CREATED_MAX = 99;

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

int idlist_append(idlist *list, const idlist *from)
{
    int64_t seen[2] = {0, 0};
    for (int64_t i = 0; i < from->types.count; i++) {
        int type = from->types.data[i];
        const secretarray *src = type == IDENTITY_PQ ? &from->pq : &from->x25519;
        secretarray *a = type == IDENTITY_PQ ? &list->pq : &list->x25519;
        if (secretarray_reserve(&list->types) < 0 || secretarray_reserve(a) < 0)
            return IDENTITY_NOMEMORY;
        memcpy(a->data + static_cast<size_t>(a->count) * a->size,
               src->data + static_cast<size_t>(seen[type]++) * src->size, a->size);
        a->count++;
        list->types.data[list->types.count++] = static_cast<uint8_t>(type);
    }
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

// The number of the line (from 1) that at lies on.
static size_t lineof(const char *text, const char *at)
{
    size_t line = 1;
    for (const char *p = text; p < at; p++)
        line += *p == '\n';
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

// How a key file that is an age file is met. Without one (a null keypass)
// it is refused as unsupported, as age_c_identity_parse always did.
struct keypass {
    const char *passphrase;  // null: the file is only checked, and needed set
    int needed;              // set when a passphrase-encrypted file met none
    int inside;              // set while reading the text an encrypted file held
};

static const char *keyfile_lines(char *text, size_t length, idlist *a, char *msg, keypass *kp,
                                 const jobctl *job);

// The identities of an encrypted key file (text of length bytes) with its
// passphrase. Its header is read first, without a key: only a file whose
// one stanza is scrypt opens with a passphrase, and without one the caller
// learns that it needs one (kp->needed) before any scrypt work. The
// decrypted text exists only in a write stream, wiped when it is closed.
static const char *open_keyfile(const char *text, size_t length, idlist *a, char *msg,
                                keypass *kp, const jobctl *job)
{
    static const char nostream[] = "failed to allocate buffer";
    ibuf in;
    headerview h;
    stanzaview first;
    int syserr;
    int32_t rfd = memopen_read(text, length);
    if (rfd == -1)
        return nostream;
    ibinit(&in, rfd);
    const char *err = inspectheader(&in, &h, &first, 1, &syserr);
    if (err)
        snprintf(msg, 512, "encrypted key file: %s", err);
    ibfree(&in);
    memclose(rfd);
    if (err)
        return msg;
    if (h.count != 1 || first.kind != STANZA_SCRYPT)
        return copytext(msg, 512, "key file is encrypted to recipients, not to a passphrase");
    if (!kp->passphrase) {
        kp->needed = 1;
        return "key file is passphrase-encrypted";
    }

    int32_t wfd = memopen_write();
    rfd = wfd == -1 ? -1 : memopen_read(text, length);
    if (rfd == -1) {
        memclose(wfd);
        return nostream;
    }
    obuf out;
    out.fd = wfd;
    out.fill = 0;
    out.armor = 0;
    ibinit(&in, rfd);
    in.job = job;
    err = age_decipher_passphrase(&in, &out, kp->passphrase);
    if (err)
        err = copytext(msg, 512, ewrap("encrypted key file", err));
    wipe(&out, sizeof out);
    ibfree(&in);
    memclose(rfd);
    // A NUL after the text, for the line walk.
    if (!err && agewrite(wfd, "", 1) != 1)
        err = "out of memory";
    if (!err) {
        uint64_t n = 0;
        char *plain = reinterpret_cast<char *>(memdata(wfd, &n));
        keypass inner = {nullptr, 0, 1};
        err = keyfile_lines(plain, static_cast<size_t>(n - 1), a, msg, &inner, job);
    }
    memclose(wfd);
    return err;
}

// 1 when text starts an SSH key: a public key line ("ssh-ed25519 AAAA...",
// "ecdsa-sha2-...", "sk-ssh-...") or a private key file's begin line.
static int sshkey(const char *text)
{
    return hasprefix(text, "SSH-") || hasprefix(text, "ECDSA-SHA2-") ||
           hasprefix(text, "SK-SSH-") || hasprefix(text, "SK-ECDSA-") ||
           (strncmp(text, "-----BEGIN ", 11) == 0 && strstr(text, "PRIVATE KEY-----"));
}

// Why a key-file line (without its line end) is not one that every age
// tool reads, or null for a blank line, a comment and an identity line
// (*identity set). age reads a line exactly: an identity in upper case,
// with nothing around it; so does this.
static const char *keyline_refusal(const char *line, int *identity)
{
    *identity = 0;
    if (!*line || *line == '#')
        return nullptr;
    size_t n = strlen(line);
    if (*line == ' ' || *line == '\t' || line[n - 1] == ' ' || line[n - 1] == '\t')
        return "spaces or tabs before or after the text (age reads no such line)";
    if (hasprefix(line, "AGE-SECRET-KEY-")) {
        // Identity strings given directly may be in lower case; key files
        // hold them as age-keygen writes them.
        if (strncmp(line, "AGE-SECRET-KEY-", 15) != 0)
            return strpbrk(line, "ABCDEFGHIJKLMNOPQRSTUVWXYZ")
                       ? "invalid identity"
                       : "identity in lower case (age reads identities in upper case only)";
        *identity = 1;
        return nullptr;
    }
    if (hasprefix(line, "AGE-PLUGIN-"))
        return "age plugin identities are not supported";
    if (hasprefix(line, "AGE1"))
        return "a recipient (public key), not an identity";
    if (sshkey(line))
        return "SSH keys are not supported";
    return "not an identity or a comment (comments start with #)";
}

// 1 when the text (length bytes) has a line that starts "age1" in any
// case, and none that starts like an identity: a recipients file.
static int recipientsfile(const char *text, size_t length);

// Adds the identities of a key file's text (length bytes, NUL-terminated
// after them, rewritten in place) to a. Returns null, or the failure text
// (a constant, or written into msg of 512 bytes). job's hook runs after
// every identity (JOB_KEYS: a hybrid one takes about 90 µs to expand) and
// in scrypt; when it stops the work, the result is job_interrupted or ends
// in "interrupted".
static const char *keyfile_lines(char *text, size_t length, idlist *a, char *msg, keypass *kp,
                                 const jobctl *job)
{
    if (encrypted_keyfile(text, length)) {
        if (!kp)
            return "passphrase-encrypted key files are not supported";
        if (kp->inside)
            return copytext(msg, 512, "encrypted key file holds another encrypted file");
        return open_keyfile(text, length, a, msg, kp, job);
    }
    // A NUL would end the text early for the line walk below, hiding what
    // follows it: refused wherever it is.
    if (const char *nul = static_cast<const char *>(memchr(text, 0, length))) {
        snprintf(msg, 512, "key file line %zu: NUL byte", lineof(text, nul));
        return msg;
    }
    if (recipientsfile(text, length))
        return "a recipients file (public keys), not a key file";
    int64_t before = a->types.count;
    size_t number = 1;
    for (char *line = text; line; number++) {
        char *newline = strchr(line, '\n');
        if (newline)
            *newline = 0;
        // One CR before the LF belongs to the line end, as for age.
        size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\r')
            line[n - 1] = 0;
        char *current = line;
        line = newline ? newline + 1 : nullptr;
        int identity;
        const char *why = keyline_refusal(current, &identity);
        int added = identity ? idlist_add(a, current) : 1;
        if (added == IDENTITY_NOMEMORY)
            return "out of memory";
        if (added != 1)
            why = "invalid identity";
        if (why) {
            snprintf(msg, 512, "key file line %zu: %s", number, why);
            return msg;
        }
        if (identity && jobpoll(job, JOB_KEYS, static_cast<uint64_t>(a->types.count), 0))
            return job_interrupted;
    }
    if (a->types.count == before)
        return "no age identities in key file";
    return nullptr;
}

// Reads the whole file at path, smaller than max bytes, into a new heap
// block *buf of *cap bytes, NUL-terminated after its *length bytes. The
// caller wipes (cap bytes) and frees it; it may hold keys. A pipe or FIFO
// is read as it comes, job's hook running while it makes the read wait.
// Returns null, or the failure text (a constant, or copied into msg of 512
// bytes; job_interrupted when the hook stopped a wait) with nothing
// allocated.
static const char *readsmall(const char *path, size_t max, const char *toolarge, char **buf,
                             size_t *cap, size_t *length, char *msg, const jobctl *job)
{
    int fd = sys_open_read(path);
    if (fd < 0)
        return copytext(msg, 512, strerror(errno));
    size_t size = 4096, filled = 0;
    char *block = static_cast<char *>(sys_malloc(size));
    const char *failure = nullptr;
    if (!block)
        failure = "out of memory";
    while (!failure) {
        if (filled == size - 1) {
            char *bigger = static_cast<char *>(growsecret(block, size, 2 * size));
            if (!bigger) {
                failure = "out of memory";
                break;
            }
            block = bigger;
            size *= 2;
        }
        int64_t got = agereadwait(fd, block + filled, size - filled - 1, job);
        if (got < 0 && errno == EINTR)
            failure = job_interrupted;
        else if (got < 0)
            failure = copytext(msg, 512, strerror(errno));
        else if (got == 0)
            break;
        else if ((filled += static_cast<size_t>(got)) >= max)
            failure = toolarge;
    }
    sys_close(fd);
    if (failure) {
        if (block) {
            wipe(block, size);
            sys_free(block);
        }
        return failure;
    }
    block[filled] = 0;
    *buf = block;
    *cap = size;
    *length = filled;
    return nullptr;
}

// Adds the identities of the key file at path to a. Returns null, or the
// failure text (a constant, or copied into msg of 512 bytes).
static const char *read_keyfile(const char *path, idlist *a, char *msg, keypass *kp,
                                const jobctl *job)
{
    char *buf;
    size_t cap, filled;
    const char *failure = readsmall(path, KEYFILE_MAX + 1, "key file is too large", &buf, &cap,
                                    &filled, msg, job);
    if (failure)
        return failure;
    failure = keyfile_lines(buf, filled, a, msg, kp, job);
    wipe(buf, cap);
    sys_free(buf);
    return failure;
}


// The body of both parse routines; kp as read_keyfile takes it.
static SEXP identity_parse(SEXP identities, SEXP is_file, keypass *kp)
{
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
    hostjob job;
    job_begin(&job, "Reading keys");
    char msg[512], named[PATHMSG_MAX];
    const char *failure = nullptr, *path = nullptr;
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
            else if (jobpoll(&job.job, JOB_KEYS, static_cast<uint64_t>(keys.types.count), 0))
                failure = job_interrupted;
        } else {
            // Every refusal of a file names it (one that looks like a
            // mistyped identity string excepted).
            path = R_CHAR(element);
            failure = read_keyfile(path, &keys, msg, kp, &job.job);
            if (failure && failure != job_interrupted && strcmp(failure, "out of memory") != 0 &&
                !(kp && kp->needed) && !looks_secret(path))
                failure = pathmessage(named, failure, path);
        }
    }
    idlist *list = nullptr;
    // The keys are held across the job's R calls, which cannot unwind.
    int stopped = job_end(&job);
    if (!failure && !stopped && !(list = static_cast<idlist *>(sys_malloc(sizeof *list))))
        failure = "out of memory";
    if (failure || stopped) {
        idlist_free(&keys);
        Rf_unprotect(1);
        if (stopped)
            return result_interrupt();
        // The key file that needs a passphrase, named for the caller to ask.
        if (kp && kp->needed)
            return result_error("passphrase", looks_secret(path) ? "" : path);
        return result_error("identity", failure);
    }
    // The spare entries stay with the arrays; they never held a key.
    *list = keys;
    identity_wrap(VECTOR_ELT(pair, 1), list);
    Rf_unprotect(1);
    return pair;
}

SEXP age_c_identity_parse(SEXP identities, SEXP is_file)
{
    eclear();
    return identity_parse(identities, is_file, nullptr);
}

SEXP age_c_identity_parse_passphrase(SEXP identities, SEXP is_file, SEXP passphrase)
{
    eclear();
    const char *text = arg_text(passphrase);
    if (passphrase != R_NilValue && !text)
        return result_error("identity", "passphrase must be NULL or a non-NA string");
    keypass kp = {text, 0, 0};
    return identity_parse(identities, is_file, &kp);
}

SEXP age_c_identity_merge(SEXP handles)
{
    eclear();
    if (TYPEOF(handles) != VECSXP || XLENGTH(handles) == 0)
        return result_error("identity", "no identities supplied");
    for (R_xlen_t i = 0; i < XLENGTH(handles); i++)
        if (!identity_get(VECTOR_ELT(handles, i)))
            return result_bad_identity();
    SEXP pair = Rf_protect(result_ok(identity_alloc()));
    idlist *list = static_cast<idlist *>(sys_malloc(sizeof(idlist)));
    int added = list ? 1 : IDENTITY_NOMEMORY;
    if (list)
        idlist_init(list);
    for (R_xlen_t i = 0; i < XLENGTH(handles) && added == 1; i++)
        added = idlist_append(list, identity_get(VECTOR_ELT(handles, i)));
    if (added != 1) {
        if (list) {
            idlist_free(list);
            sys_free(list);
        }
        Rf_unprotect(1);
        return result_error("identity", "out of memory");
    }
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

static void asciiupper(char *text);

// The identity string of entry at of the type's array, in upper case, into
// out (PQ_IDENTITY_LEN + 1 bytes; the caller wipes it). 1, or 0 when
// encoding fails.
static int identity_text(const idlist *list, int type, int64_t at, char *out)
{
    const uint8_t *secret =
        type == IDENTITY_PQ
            ? (reinterpret_cast<const pqidentity *>(list->pq.data) + at)->seed
            : (reinterpret_cast<const x25519identity *>(list->x25519.data) + at)->secret;
    if (!bech32encode(type == IDENTITY_PQ ? "age-secret-key-pq-" : "age-secret-key-", secret, 32,
                      out))
        return 0;
    asciiupper(out);
    return 1;
}

SEXP age_c_identity_export(SEXP handle)
{
    eclear();
    idlist *list = identity_get(handle);
    if (!list)
        return result_bad_identity();
    // Allocated before any secret is encoded. Only mkChar may raise while
    // the text buffer holds a key (out of memory); the buffer is wiped as
    // soon as R has its copy.
    SEXP strings = Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(list->types.count)));
    char text[PQ_IDENTITY_LEN + 1];
    int64_t seen[2] = {0, 0};
    for (int64_t i = 0; i < list->types.count; i++) {
        int type = list->types.data[i];
        if (!identity_text(list, type, seen[type]++, text)) {
            wipe(text, sizeof text);
            Rf_unprotect(1);
            return result_error("identity", "failed to encode key");
        }
        SEXP s = Rf_mkCharLen(text, static_cast<int>(strlen(text)));
        wipe(text, sizeof text);
        SET_STRING_ELT(strings, static_cast<R_xlen_t>(i), s);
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

// The key file text of list's identities, one block each in the handle's
// order, in a new heap block *text of *size bytes (the text's *length and
// a NUL); the caller wipes and frees it. Returns null, or the failure with
// its kind.
static const char *keyfile_text(const idlist *list, const char *stamp, char **text,
                                size_t *size, size_t *length, const char **kind)
{
    static const char head[] = "# created: %s\n# public key: %s\n%s\n";
    *kind = "io";
    size_t stamplen = strlen(stamp);
    if (stamplen > CREATED_MAX)
        return "failed to write key file";
    // The exact size: the fixed texts (their "%s" taken out) and the keys.
    size_t total = 1;
    for (int64_t i = 0; i < list->types.count; i++)
        total += sizeof head - 1 - 6 + stamplen +
                 (list->types.data[i] == IDENTITY_PQ ? PQ_RECIPIENT_LEN + PQ_IDENTITY_LEN
                                                     : X25519_RECIPIENT_LEN + X25519_IDENTITY_LEN);
    char *block = static_cast<char *>(sys_malloc(total));
    if (!block)
        return "out of memory";
    char idtext[PQ_IDENTITY_LEN + 1], rcpt[PQ_RECIPIENT_LEN + 1];
    const char *failure = nullptr;
    size_t at = 0;
    int64_t seen[2] = {0, 0};
    for (int64_t i = 0; i < list->types.count && !failure; i++) {
        int type = list->types.data[i];
        int64_t n = seen[type]++;
        if (!idlist_recipient(list, type, n, rcpt) || !identity_text(list, type, n, idtext)) {
            *kind = "identity";
            failure = "failed to encode key";
            break;
        }
        int written = snprintf(block + at, total - at, head, stamp, rcpt, idtext);
        if (written < 0 || static_cast<size_t>(written) >= total - at)
            failure = "failed to write key file";
        else
            at += static_cast<size_t>(written);
    }
    wipe(idtext, sizeof idtext);
    if (failure) {
        wipe(block, total);
        sys_free(block);
        return failure;
    }
    *text = block;
    *size = total;
    *length = at;
    return nullptr;
}

// Both writers: the key file of handle's identities to path, as it is or,
// with pass, encrypted to pass->passphrase at pass->workfactor and
// armored, as `age-keygen | age -p -a` writes it. The key text exists only
// in a heap block that is wiped before this returns.
static SEXP write_keyfile(SEXP handle, SEXP path, SEXP created, SEXP overwrite,
                          const passctx *pass)
{
    idlist *list = identity_get(handle);
    const char *target = arg_text(path);
    const char *stamp = arg_text(created);
    int replace = Rf_asLogical(overwrite) == 1;
    if (!list)
        return result_bad_identity();
    if (!target)
        return result_error("io", "path must be a non-NA string");
    if (!created_valid(stamp))
        return result_error("io", "created text must be a non-NA string without line breaks");

    char *text;
    size_t size, length;
    const char *kind;
    if (const char *failure = keyfile_text(list, stamp, &text, &size, &length, &kind))
        return result_error(kind, failure);
    char msg[PATHMSG_MAX];
    outfile out;
    kind = "io";
    const char *failure = nullptr;
    int status = open_output(&out, target, replace, OUTPUT_PRIVATE, msg);
    if (status == 0 && !pass) {
        if (writeall(out.fd, text, length) < 0)
            failure = pathmessage(msg, strerror(errno), target);
    } else if (status == 0) {
        int32_t rfd = memopen_read(text, length);
        if (rfd == -1) {
            kind = "internal";
            failure = "failed to allocate buffer";
        } else {
            ibuf in;
            obuf sealed;
            ibinit(&in, rfd);
            in.capture = 0;
            in.armor = ARMOR_PLAIN;
            sealed.fd = out.fd;
            sealed.fill = 0;
            sealed.armor = 1;
            sealed.syserr = 0;
            hostjob job;
            job_begin(&job, "Encrypting");
            in.job = &job.job;
            failure = age_encipher_passphrase(&in, &sealed, pass->passphrase, pass->workfactor);
            if (failure && sealed.syserr)
                failure = pathmessage(msg, strerror(sealed.syserr), target);
            else if (failure)
                kind = "encrypt";
            wipe(&sealed, sizeof sealed);
            ibfree(&in);
            memclose(rfd);
            if (job_end(&job)) {
                kind = "interrupt";
                failure = job_interrupted;
            }
        }
    }
    if (failure) {
        if (failure != msg)
            copytext(msg, sizeof msg, failure);
        age_discard_output(&out);
        status = -1;
    }
    wipe(text, size);
    sys_free(text);
    if (status == 0)
        status = commit_output(&out, msg);
    return status ? result_error(kind, msg) : result_ok(Rf_ScalarLogical(1));
}

SEXP age_c_identity_write(SEXP handle, SEXP path, SEXP created, SEXP overwrite)
{
    eclear();
    return write_keyfile(handle, path, created, overwrite, nullptr);
}

SEXP age_c_identity_write_passphrase(SEXP handle, SEXP path, SEXP created, SEXP overwrite,
                                     SEXP passphrase, SEXP workfactor)
{
    eclear();
    int factor = workfactor_arg(workfactor);
    const char *text = arg_text(passphrase);
    if (!workfactor_valid(factor))
        return result_error("encrypt", "scrypt work factor out of range");
    if (!text)
        return result_error("encrypt", "passphrase must be a non-NA string");
    passctx pass = {text, factor};
    return write_keyfile(handle, path, created, overwrite, &pass);
}

/// Recipients files ///

// The next line of text (length bytes) from *at, trimmed of space, TAB and
// CR without changing the text: 1 with *line and *len, *at moved past its
// line end; 0 when no line is left.
static int nextline(const char *text, size_t length, size_t *at, const char **line, size_t *len)
{
    if (*at > length)
        return 0;
    const char *start = text + *at;
    const char *nl = static_cast<const char *>(memchr(start, '\n', length - *at));
    const char *end = nl ? nl : text + length;
    *at = static_cast<size_t>(end - text) + 1;
    while (start < end && (*start == ' ' || *start == '\t' || *start == '\r'))
        start++;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r'))
        end--;
    *line = start;
    *len = static_cast<size_t>(end - start);
    return 1;
}

// A recipients-file line that holds something (not blank, not a comment).
static int recipient_entry(const char *line, size_t len) { return len > 0 && line[0] != '#'; }

// hasprefix for a line of len bytes.
static int lineprefix(const char *line, size_t len, const char *prefix)
{
    return len >= strlen(prefix) && hasprefix(line, prefix);
}

static int recipientsfile(const char *text, size_t length)
{
    const char *line;
    size_t len, at = 0;
    int recipients = 0;
    while (nextline(text, length, &at, &line, &len)) {
        if (lineprefix(line, len, "AGE-SECRET-KEY-"))
            return 0;
        recipients |= lineprefix(line, len, "AGE1");
    }
    return recipients;
}

// Null when line (len bytes) is a recipient string the library encrypts
// to, else why not.
static const char *recipient_refusal(const char *line, size_t len)
{
    char copy[PQ_RECIPIENT_LEN + 1];
    uint8_t key[PQ_RECIPIENT_SIZE];
    if (len == X25519_RECIPIENT_LEN || len == PQ_RECIPIENT_LEN) {
        // The decoders lower the text in place.
        memcpy(copy, line, len);
        copy[len] = 0;
        if (len == X25519_RECIPIENT_LEN ? x25519pubkey(copy, key) : pqpubkey(copy, key))
            return nullptr;
    }
    // Bech32 data characters never include "1": the last one ends the
    // human-readable part, which for a plugin's recipients is "age1" and
    // the plugin's name, a word.
    if (len > 4 && memcmp(line, "age1", 4) == 0) {
        size_t hrp = len - 1;  // "age1" holds a '1': the search stops by index 3
        while (line[hrp] != '1')
            hrp--;
        if (hrp <= 4 || (hrp == 6 && memcmp(line, "age1pq", 6) == 0))
            return "invalid recipient";
        for (size_t i = 4; i < hrp; i++)
            if (!((line[i] >= 'a' && line[i] <= 'z') || (line[i] >= '0' && line[i] <= '9') ||
                  line[i] == '-' || line[i] == '.' || line[i] == '_' || line[i] == '+'))
                return "invalid recipient";
        return "age plugin recipients are not supported";
    }
    if (lineprefix(line, len, "SSH-") || lineprefix(line, len, "ECDSA-SHA2-") ||
        lineprefix(line, len, "SK-"))
        return "SSH keys are not supported";
    return "invalid recipient";
}

SEXP age_c_recipient_check(SEXP strings)
{
    eclear();
    if (TYPEOF(strings) != STRSXP)
        return result_error("recipient", "recipients must be a character vector");
    R_xlen_t n = XLENGTH(strings);
    SEXP why = Rf_protect(Rf_allocVector(STRSXP, n));
    for (R_xlen_t i = 0; i < n; i++) {
        SEXP element = STRING_ELT(strings, i);
        const char *refusal = element == R_NaString
                                  ? "invalid recipient"
                                  : recipient_refusal(R_CHAR(element),
                                                      static_cast<size_t>(LENGTH(element)));
        SET_STRING_ELT(why, i, Rf_mkChar(refusal ? refusal : ""));
    }
    Rf_unprotect(1);
    return result_ok(why);
}

// Checks the recipients-file text (length bytes): its number of recipients,
// or -1 with the failure in msg (512 bytes). A key file (an age file, or a
// file with an identity line) is reported as such, with *keyfile set.
static int64_t recipients_lines(const char *text, size_t length, char *msg, int *keyfile)
{
    *keyfile = 0;
    const char *line;
    size_t len, at = 0, number = 0;
    int64_t count = 0;
    if (encrypted_keyfile(text, length))
        *keyfile = 1;
    while (!*keyfile && nextline(text, length, &at, &line, &len))
        *keyfile = lineprefix(line, len, "AGE-SECRET-KEY-");
    if (*keyfile) {
        copytext(msg, 512, "a key file, not a recipients file");
        return -1;
    }
    if (const char *nul = static_cast<const char *>(memchr(text, 0, length))) {
        snprintf(msg, 512, "recipients file line %zu: NUL byte", lineof(text, nul));
        return -1;
    }
    for (at = 0; nextline(text, length, &at, &line, &len);) {
        number++;
        if (!recipient_entry(line, len))
            continue;
        if (const char *why = recipient_refusal(line, len)) {
            snprintf(msg, 512, "recipients file line %zu: %s", number, why);
            return -1;
        }
        count++;
    }
    if (count == 0) {
        copytext(msg, 512, "no recipients in recipients file");
        return -1;
    }
    return count;
}

// The recipients file read, for the protected step and its cleanup.
struct recipientsread {
    char *text;
    size_t cap, length;
    int64_t count;
};

static SEXP recipients_vector(void *data)
{
    recipientsread *r = static_cast<recipientsread *>(data);
    SEXP strings = Rf_protect(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(r->count)));
    const char *line;
    size_t len, at = 0;
    R_xlen_t i = 0;
    while (nextline(r->text, r->length, &at, &line, &len))
        if (recipient_entry(line, len))
            SET_STRING_ELT(strings, i++, Rf_mkCharLen(line, static_cast<int>(len)));
    SEXP pair = result_ok(strings);
    Rf_unprotect(1);
    return pair;
}

static void recipients_release(void *data, Rboolean jumping)
{
    (void)jumping;
    recipientsread *r = static_cast<recipientsread *>(data);
    wipe(r->text, r->cap);
    sys_free(r->text);
}

SEXP age_c_recipients_read(SEXP path)
{
    eclear();
    const char *file = arg_text(path);
    if (!file)
        return result_error("recipient", "path must be a non-NA string");
    // The text may turn out to be a key file: it is wiped in every case,
    // also when R unwinds out of the vector's allocation.
    SEXP token = Rf_protect(R_MakeUnwindCont());
    recipientsread r;
    char msg[512], named[PATHMSG_MAX];
    int keyfile = 0;
    hostjob job;
    job_begin(&job, "Reading");
    const char *failure = readsmall(file, RECIPIENTS_MAX + 1, "recipients file is too large",
                                    &r.text, &r.cap, &r.length, msg, &job.job);
    if (job_end(&job)) {
        if (!failure)
            recipients_release(&r, FALSE);
        Rf_unprotect(1);
        return result_interrupt();
    }
    if (!failure) {
        r.count = recipients_lines(r.text, r.length, msg, &keyfile);
        if (r.count < 0) {
            recipients_release(&r, FALSE);
            failure = msg;
        }
    }
    SEXP pair;
    if (failure) {
        if (failure != msg)
            failure = copytext(msg, sizeof msg, failure);
        if (!looks_secret(file))
            failure = pathmessage(named, failure, file);
        pair = result_error(keyfile ? "keyfile" : "recipient", failure);
    } else {
        pair = R_UnwindProtect(recipients_vector, &r, recipients_release, &r, token);
    }
    Rf_unprotect(1);
    return pair;
}

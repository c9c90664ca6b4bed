// File-path encryption and decryption, and the raw-vector writer. The
// engine streams from the input file into an output file that gets the
// target's name only after the engine succeeded (age_open_output): the
// target is never opened for writing, so it keeps its old state or gets
// the complete output in one link or rename.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "format/format.h"
#include "host/host.h"
#include "runtime/runtime.h"

/// Engine adapters ///

const char *path_encipher(ibuf *in, obuf *out, void *context)
{
    return age_encipher(in, out, static_cast<const recipientset *>(context));
}

const char *path_decipher(ibuf *in, obuf *out, void *context)
{
    return age_decipher(in, out, static_cast<const identityset *>(context));
}

const char *path_encipher_passphrase(ibuf *in, obuf *out, void *context)
{
    passctx *ctx = static_cast<passctx *>(context);
    return age_encipher_passphrase(in, out, ctx->passphrase, ctx->workfactor);
}

const char *path_decipher_passphrase(ibuf *in, obuf *out, void *context)
{
    passctx *ctx = static_cast<passctx *>(context);
    return age_decipher_passphrase(in, out, ctx->passphrase);
}

/// Output files and path messages ///

const char *pathmessage(char *msg, const char *reason, const char *path)
{
    snprintf(msg, PATHMSG_MAX, "%s: '%s'", reason, path);
    return msg;
}

int open_output(outfile *out, const char *target, int replace, int mode, char *msg)
{
    if (age_open_output(out, target, replace, mode) == 0)
        return 0;
    pathmessage(msg, eget(), target);
    return -1;
}

int commit_output(outfile *out, char *msg)
{
    if (age_commit_output(out) == 0)
        return 0;
    pathmessage(msg, eget(), out->target);
    return -1;
}

/// Driver ///

// The whole of path_op without any R call that may unwind (the job's
// calls cannot): returns 0, or -1 with the failure's kind and its text in
// msg (PATHMSG_MAX bytes). Encryption writes a shared output (ciphertext:
// the umask's mode), decryption a private one (plaintext: 0600). A failed
// read of the input or write of the output is the kind "io" and names that
// file, whatever the engine made of it.
static int path_run(const char *input, const char *output, int armor, int capture, int replace,
                    engine_adapter adapter, void *context, const char *kind,
                    const char **failkind, char *msg)
{
    *failkind = "io";
    int infd = sys_open_read(input);
    if (infd < 0) {
        pathmessage(msg, strerror(errno), input);
        return -1;
    }
    int encrypting = strcmp(kind, "encrypt") == 0;
    outfile target;
    if (open_output(&target, output, replace, encrypting ? OUTPUT_SHARED : OUTPUT_PRIVATE,
                    msg) < 0) {
        sys_close(infd);
        return -1;
    }
    hostjob job;
    job_begin(&job, encrypting ? "Encrypting" : "Decrypting");
    ibuf in;
    obuf out;
    ibinit(&in, infd);
    in.job = &job.job;
    in.capture = capture;
    if (!capture)
        in.armor = ARMOR_PLAIN;  // plaintext is never taken for armor
    out.fd = target.fd;
    out.fill = 0;
    out.armor = armor;
    out.syserr = 0;
    const char *failure = adapter(&in, &out, context);
    if (failure && out.syserr) {
        failure = pathmessage(msg, strerror(out.syserr), output);
        kind = "io";
    } else if (failure && in.syserr) {
        failure = pathmessage(msg, strerror(in.syserr), input);
        kind = "io";
    } else if (failure) {
        snprintf(msg, PATHMSG_MAX, "%s", failure);
    }
    // On success the engine has flushed everything into the output file;
    // the records only still hold stale bytes.
    wipe(&out, sizeof out);
    ibfree(&in);
    sys_close(infd);
    if (job_end(&job)) {
        age_discard_output(&target);
        *failkind = "interrupt";
        copytext(msg, PATHMSG_MAX, job_interrupted);
        return -1;
    }
    if (failure) {
        age_discard_output(&target);
        *failkind = kind;
        return -1;
    }
    return commit_output(&target, msg);
}

SEXP path_op(const char *input, const char *output, int armor, int capture, int replace,
             engine_adapter adapter, void *context, const char *kind)
{
    char msg[PATHMSG_MAX];
    const char *failkind;
    if (path_run(input, output, armor, capture, replace, adapter, context, kind, &failkind, msg))
        return result_error(failkind, msg);
    return result_ok(Rf_ScalarLogical(1));
}

/// Registered routines ///
// The recipient, identity and work-factor checks come first; the path and
// passphrase arguments are then refused unless they are non-NA strings, so
// that no NA reaches the file system or the engine as the text "NA".

static SEXP bad_input() { return result_error("io", "input path must be a non-NA string"); }
static SEXP bad_output() { return result_error("io", "output path must be a non-NA string"); }

SEXP age_c_encrypt_path(SEXP input, SEXP output, SEXP recipients, SEXP armor, SEXP overwrite)
{
    eclear();
    const char *in = arg_text(input);
    const char *out = arg_text(output);
    int armored = Rf_asLogical(armor) == 1;
    int replace = Rf_asLogical(overwrite) == 1;
    if (TYPEOF(recipients) != STRSXP)
        return result_error("recipient", "recipients must be a character vector");
    if (const char *limit = recipientlimit(static_cast<uint64_t>(XLENGTH(recipients))))
        return result_error("encrypt", limit);
    recipientset ctx;
    uint8_t *keys = nullptr;
    const char *failure = parse_recipients(recipients, &ctx, &keys);
    if (failure)
        return result_error("recipient", failure);
    if (!in || !out) {
        sys_free(keys);
        return in ? bad_output() : bad_input();
    }
    // The pair is made only after the key array is freed, so that an R
    // allocation error cannot strand it.
    char msg[PATHMSG_MAX];
    const char *failkind;
    int status = path_run(in, out, armored, 0, replace, path_encipher, &ctx, "encrypt",
                          &failkind, msg);
    sys_free(keys);
    return status ? result_error(failkind, msg) : result_ok(Rf_ScalarLogical(1));
}

SEXP age_c_decrypt_path(SEXP input, SEXP output, SEXP handle, SEXP overwrite)
{
    eclear();
    const char *in = arg_text(input);
    const char *out = arg_text(output);
    int replace = Rf_asLogical(overwrite) == 1;
    idlist *list = identity_get(handle);
    if (!list)
        return result_bad_identity();
    if (!in)
        return bad_input();
    if (!out)
        return bad_output();
    identityset ctx = idlist_identities(list);
    return path_op(in, out, 0, 1, replace, path_decipher, &ctx, "decrypt");
}

SEXP age_c_encrypt_path_passphrase(SEXP input, SEXP output, SEXP passphrase, SEXP armor,
                                   SEXP workfactor, SEXP overwrite)
{
    eclear();
    const char *in = arg_text(input);
    const char *out = arg_text(output);
    const char *text = arg_text(passphrase);
    int armored = Rf_asLogical(armor) == 1;
    int factor = workfactor_arg(workfactor);
    int replace = Rf_asLogical(overwrite) == 1;
    if (!workfactor_valid(factor))
        return result_error("encrypt", "scrypt work factor out of range");
    if (!in)
        return bad_input();
    if (!out)
        return bad_output();
    if (!text)
        return result_error("encrypt", "passphrase must be a non-NA string");
    passctx ctx = {text, factor};
    return path_op(in, out, armored, 0, replace, path_encipher_passphrase, &ctx, "encrypt");
}

SEXP age_c_decrypt_path_passphrase(SEXP input, SEXP output, SEXP passphrase, SEXP overwrite)
{
    eclear();
    const char *in = arg_text(input);
    const char *out = arg_text(output);
    const char *text = arg_text(passphrase);
    int replace = Rf_asLogical(overwrite) == 1;
    if (!in)
        return bad_input();
    if (!out)
        return bad_output();
    if (!text)
        return result_error("decrypt", "passphrase must be a non-NA string");
    passctx ctx = {text, 0};
    return path_op(in, out, 0, 1, replace, path_decipher_passphrase, &ctx, "decrypt");
}

SEXP age_c_write_raw(SEXP data, SEXP path, SEXP overwrite)
{
    eclear();
    if (TYPEOF(data) != RAWSXP && data != R_NilValue)
        return result_error("io", "data must be a raw vector or NULL");
    const char *target = arg_text(path);
    int replace = Rf_asLogical(overwrite) == 1;
    if (!target)
        return result_error("io", "path must be a non-NA string");
    char msg[PATHMSG_MAX];
    if (data == R_NilValue) {
        if (age_check_output(target, replace) < 0)
            return result_error("io", pathmessage(msg, eget(), target));
        return result_ok(Rf_ScalarLogical(1));
    }
    outfile out;
    if (open_output(&out, target, replace, OUTPUT_PRIVATE, msg) < 0)
        return result_error("io", msg);
    // In pieces of 32 MiB, as the engine's rounds, so that an interrupt
    // stops a long write.
    const uint64_t PIECE = 32 << 20;
    const uint8_t *bytes = RAW(data);
    uint64_t length = static_cast<uint64_t>(XLENGTH(data)), done = 0;
    hostjob job;
    job_begin(&job, "Writing");
    int failed = 0;
    while (done < length && !failed) {
        uint64_t n = length - done < PIECE ? length - done : PIECE;
        if (writeall(out.fd, bytes + done, n) < 0) {
            pathmessage(msg, eget(), target);
            failed = 1;
        }
        done += n;
        if (!failed && done < length && jobpoll(&job.job, JOB_PAYLOAD, done, length))
            break;
    }
    if (job_end(&job)) {
        age_discard_output(&out);
        return result_interrupt();
    }
    if (failed) {
        age_discard_output(&out);
        return result_error("io", msg);
    }
    if (commit_output(&out, msg) < 0)
        return result_error("io", msg);
    return result_ok(Rf_ScalarLogical(1));
}

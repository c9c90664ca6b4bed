// File-path encryption and decryption. The engine streams from the input
// file into a private temporary file beside the target, which is renamed
// onto the target only after the engine succeeded: the target is never
// opened for writing, so it keeps its old state or gets the complete
// output in one rename.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "format/format.h"
#include "host/host.h"
#include "runtime/runtime.h"

/// Engine adapters ///

const char *path_encipher(ibuf *in, obuf *out, void *context)
{
    keyctx *ctx = static_cast<keyctx *>(context);
    return age_encipher(in, out, ctx->keys, ctx->count);
}

const char *path_decipher(ibuf *in, obuf *out, void *context)
{
    keyctx *ctx = static_cast<keyctx *>(context);
    return age_decipher(in, out, ctx->keys, ctx->count);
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

/// Driver ///

// The whole of path_op without any R call: returns 0, or -1 with the
// failure's kind and its text in msg (256 bytes).
static int path_run(const char *input, const char *output, int armor, int capture, int replace,
                    engine_adapter adapter, void *context, const char *kind,
                    const char **failkind, char *msg)
{
    *failkind = "io";
    size_t size = strlen(output) + 24;
    char *name = static_cast<char *>(sys_malloc(size));
    if (!name) {
        snprintf(msg, 256, "out of memory");
        return -1;
    }
    int infd = sys_open_read(input);
    if (infd < 0) {
        snprintf(msg, 256, "%s", strerror(errno));
        sys_free(name);
        return -1;
    }
    int tmpfd = age_open_temp(output, name, size);
    if (tmpfd < 0) {
        snprintf(msg, 256, "%s", strerror(errno));
        sys_close(infd);
        sys_free(name);
        return -1;
    }
    ibuf in;
    obuf out;
    ibinit(&in, infd);
    in.capture = capture;
    if (!capture)
        in.armor = ARMOR_PLAIN;  // plaintext is never taken for armor
    out.fd = tmpfd;
    out.fill = 0;
    out.armor = armor;
    const char *failure = adapter(&in, &out, context);
    // On success the engine has flushed everything into the temporary
    // file; the records only still hold stale bytes.
    wipe(&out, sizeof out);
    if (failure)
        snprintf(msg, 256, "%s", failure);
    ibfree(&in);
    sys_close(infd);
    if (failure) {
        sys_close(tmpfd);
        sys_unlink(name);
        sys_free(name);
        *failkind = kind;
        return -1;
    }
    int status = finish_output(tmpfd, name, output, replace, msg);
    sys_free(name);
    return status;
}

SEXP path_op(const char *input, const char *output, int armor, int capture, int replace,
             engine_adapter adapter, void *context, const char *kind)
{
    char msg[256];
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
    keyctx ctx = {nullptr, 0};
    uint8_t *keys = nullptr;
    const char *failure = parse_recipients(recipients, &keys, &ctx.count);
    if (failure)
        return result_error("recipient", failure);
    ctx.keys = keys;
    if (!in || !out) {
        sys_free(keys);
        return in ? bad_output() : bad_input();
    }
    // The pair is made only after the key array is freed, so that an R
    // allocation error cannot strand it.
    char msg[256];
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
    keyctx ctx = {list->keys, static_cast<uint64_t>(list->count)};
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

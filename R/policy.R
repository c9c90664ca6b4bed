# Post-quantum policy and legacy-key warnings.
#
# X25519 keys are "legacy" in the age world since age 1.4: a file encrypted
# to one can be decrypted later by whoever records it now and has a large
# quantum computer then. Making such keys and encrypting to them warns
# (once per session and kind of use); the policy AGE_PQC_REQUIRED, shared
# with the other age tools, can refuse them outright.

# Session state: the kinds of legacy use already warned about.
the <- new.env(parent = emptyenv())
the$warned <- character()

legacy_texts <- c(
  keygen = paste(
    "made an X25519 (legacy) identity: files encrypted to it could be decrypted later by a",
    "large quantum computer. Use it only for peers that cannot read hybrid post-quantum",
    "files (age before 1.3); tw_keygen() makes hybrid keys."),
  encrypt = paste(
    "encrypting to X25519 (legacy) recipients: the file could be decrypted later by a large",
    "quantum computer. Make a hybrid post-quantum key (tw_keygen()), encrypt to it, and",
    "re-encrypt files that must stay confidential.")
)

# Warns about one kind of legacy use ("keygen", "encrypt"), the first time
# in the session, unless options(tarnwell.legacy_warning = FALSE). The
# warning has class tarnwell_warning_legacy and a field kind.
legacy_warning <- function(kind, call = sys.call(sys.parent())) {
  wanted <- getOption("tarnwell.legacy_warning", TRUE)
  if (!is.logical(wanted) || length(wanted) != 1 || is.na(wanted)) {
    abort(if (kind == "keygen") "identity" else "encrypt",
          "the option tarnwell.legacy_warning must be TRUE or FALSE", call)
  }
  if (!wanted || kind %in% the$warned) {
    return(invisible())
  }
  the$warned <- c(the$warned, kind)
  warning(structure(
    class = c("tarnwell_warning_legacy", "tarnwell_warning", "warning", "condition"),
    list(message = paste(legacy_texts[[kind]], "(Said once per session;",
                         "options(tarnwell.legacy_warning = FALSE) silences it.)"),
         call = bare_call(call), kind = kind)))
}

# The post-quantum policy in effect: the option tarnwell.pqc_required,
# else the environment variable AGE_PQC_REQUIRED (which every age tool on
# the machine reads), else ALLOW_INSECURE. list(value, source).
pqc_policy <- function(kind, call = sys.call(sys.parent())) {
  value <- getOption("tarnwell.pqc_required")
  source <- "the option tarnwell.pqc_required"
  if (is.null(value)) {
    value <- Sys.getenv("AGE_PQC_REQUIRED")
    source <- "the environment variable AGE_PQC_REQUIRED"
    if (!nzchar(value)) {
      return(list(value = "ALLOW_INSECURE", source = "the default"))
    }
  }
  levels <- c("YES", "ALLOW_ONLY_DECRYPT", "ALLOW_INSECURE")
  if (!is.character(value) || length(value) != 1 || !value %in% levels) {
    abort(kind, sprintf("%s must be \"YES\", \"ALLOW_ONLY_DECRYPT\" or \"ALLOW_INSECURE\"",
                        source), call)
  }
  list(value = value, source = source)
}

# Labels as a short list: "a, b, c, ..." (at most `most`).
label_list <- function(labels, most = 3) {
  labels <- unique(labels)
  paste(c(utils::head(labels, most), if (length(labels) > most) "..."), collapse = ", ")
}

# Encrypting to recipients (named by where each came from): refused by the
# policy when any is X25519, else a legacy warning for those. Before any
# work.
check_pqc_encrypt <- function(recipients, call) {
  legacy <- nchar(recipients) == 62
  if (!any(legacy)) {
    return(invisible())
  }
  policy <- pqc_policy("encrypt", call)
  if (policy$value != "ALLOW_INSECURE") {
    abort("policy", sprintf(paste(
      "the post-quantum policy %s (%s) refuses X25519 recipients: %s; encrypt to hybrid",
      "post-quantum recipients (tw_keygen())"), policy$value, policy$source,
      label_list(names(recipients)[legacy])), call)
  }
  legacy_warning("encrypt", call)
}

# Stanza types of classic (not post-quantum) public-key recipients.
classic_stanzas <- c("X25519", "ssh-ed25519", "ssh-rsa")

# Whether decrypting a file with these stanza types passes the policy:
# TRUE, or the refusal's text.
pqc_decrypt_verdict <- function(types, policy) {
  classic <- which(types %in% classic_stanzas)
  if (policy$value != "YES" || length(classic) == 0) {
    return(TRUE)
  }
  sprintf(paste("the post-quantum policy YES (%s) refuses files with classic recipient",
                "stanzas: stanza%s %s (%s) of %d"), policy$source,
          if (length(classic) > 1) "s" else "", label_list(classic, 5),
          paste(unique(types[classic]), collapse = ", "), length(types))
}

# Refuses, before any work (no output, no prompt, no scrypt), to decrypt
# a file (a raw vector, or a path) that the policy YES refuses. A header
# that does not parse is left for the decryption to report.
check_pqc_decrypt <- function(x, call) {
  policy <- pqc_policy("decrypt", call)
  if (policy$value != "YES") {
    return(invisible())
  }
  if (is.character(x) && !utils::file_test("-f", x)) {
    abort("policy", paste(
      "the post-quantum policy YES refuses input that is not a regular file: its stanzas",
      "cannot be checked before it is read"), call)
  }
  found <- .Call(age_c_inspect, x)
  if (!identical(found[[1]], "")) {
    return(invisible())
  }
  verdict <- pqc_decrypt_verdict(found[[2]][[2]], policy)
  if (!isTRUE(verdict)) {
    abort("policy", verdict, call)
  }
}

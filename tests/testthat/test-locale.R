# Text, passphrases and paths are used as the bytes they have, whatever the
# locale: child R processes under a C locale (as under cron, in containers
# and CI) and a UTF-8 one write and read each other's files.

test_that("non-ASCII text, passphrases and paths keep their bytes in C and UTF-8 locales", {
  # Child R processes in the C.UTF-8 locale, which not every system has.
  skip_on_cran()
  dir <- local_dir()
  text <- "caf\u00e9 \u2603"
  writeBin(charToRaw(paste0("p\u00e4ss\n")), file.path(dir, "pass.txt"))
  writeBin(charToRaw(paste0(text, "\n")), file.path(dir, "text.txt"))
  # The passphrase typed into a file (a string in the native encoding) and
  # written in the script (declared UTF-8); the path with a non-ASCII name.
  script <- '
    args <- commandArgs(TRUE)
    dir <- args[1]
    typed <- readLines(file.path(dir, "pass.txt"))
    literal <- "p\\u00e4ss"
    text <- readLines(file.path(dir, "text.txt"))
    sealed <- file.path(dir, "caf\\u00e9.age")
    if (args[2] == "seal") {
      writeBin(tw_encrypt(text, passphrase = typed, work_factor = 2), file.path(dir, "typed"))
      writeBin(tw_encrypt(text, passphrase = literal, work_factor = 2), file.path(dir, "literal"))
      tw_encrypt_file(file.path(dir, "text.txt"), sealed, passphrase = typed, work_factor = 2)
    } else {
      opened <- c(
        tw_decrypt(readBin(file.path(dir, "typed"), "raw", 1e4), passphrase = literal, as = "text"),
        tw_decrypt(readBin(file.path(dir, "literal"), "raw", 1e4), passphrase = typed, as = "text"))
      tw_decrypt_file(sealed, file.path(dir, "back.txt"), passphrase = literal)
      cat(vapply(opened, function(s) paste(charToRaw(s), collapse = " "), ""), sep = "\n")
    }'
  hex <- paste(charToRaw(text), collapse = " ")
  for (locales in list(c("C", "C.UTF-8"), c("C.UTF-8", "C"))) {
    label <- paste(locales, collapse = " -> ")
    unlink(file.path(dir, c("typed", "literal", "back.txt", "caf\u00e9.age")))
    run_r(script, c(dir, "seal"), locale = locales[1])
    expect_identical(run_r(script, c(dir, "open"), locale = locales[2]), c(hex, hex), label = label)
    expect_identical(read_all(file.path(dir, "back.txt")), charToRaw(paste0(text, "\n")),
                     label = label)
    # The file has the UTF-8 name, and this session opens it with the
    # passphrase written in UTF-8.
    names <- lapply(list.files(dir), charToRaw)
    expect_true(list(charToRaw("caf\u00e9.age")) %in% names, label = label)
    expect_identical(tw_decrypt(read_all(file.path(dir, "typed")), passphrase = "p\u00e4ss",
                                as = "text"), text, label = label)
  }
})

# A short tour of tarnwell: keys, key files, R objects, text, files,
# hybrid post-quantum keys and passphrases.
library(tarnwell)
work <- tempfile("tarnwell-demo")
dir.create(work)

# An identity (secret key) and its recipient string (public key): hybrid
# post-quantum (ML-KEM-768 with X25519), as age-keygen makes them since
# age 1.4. Printing shows only the public part, shortened.
id <- tw_keygen()
id
recipient <- tw_recipients(id)
nchar(recipient)

# Store the identity in a key file (mode 0600) and load it again.
key_file <- file.path(work, "key.txt")
tw_write_identity(id, key_file)
cat(readLines(key_file, n = 2), sep = "\n")
id2 <- tw_identity(key_file)
identical(tw_recipients(id2), recipient)

# An R object, encrypted to the recipient and read back with the loaded key.
# It is serialised straight into the encryption: the file holds exactly
# what saveRDS() writes (gzip-compressed, or not with compress = FALSE),
# so any age tool followed by readRDS() reads it too.
rds <- file.path(work, "cars.rds.age")
tw_save_rds(head(mtcars), rds, recipients = recipient)
identical(tw_read_rds(rds, identity = id2), head(mtcars))
plain_rds <- file.path(work, "cars.rds")
saveRDS(head(mtcars), plain_rds)
identical(tw_decrypt(readBin(rds, "raw", file.size(rds)), id2),
          readBin(plain_rds, "raw", file.size(plain_rds)))
# A file damaged after it was written returns no object.
bytes <- readBin(rds, "raw", file.size(rds))
bytes[length(bytes)] <- xor(bytes[length(bytes)], as.raw(1))
writeBin(bytes, rds)
try(tw_read_rds(rds, identity = id2))

# Text, ASCII-armored.
armored <- tw_encrypt("The owls are not what they seem.", recipient, armor = TRUE)
writeLines(armored)
tw_decrypt(armored, id2, as = "text")

# A file into another file, and back.
csv <- file.path(work, "iris.csv")
write.csv(iris, csv, row.names = FALSE)
sealed <- tw_encrypt_file(csv, recipients = id)
tw_decrypt_file(sealed, file.path(work, "iris-back.csv"), identity = id)
identical(readLines(file.path(work, "iris-back.csv")), readLines(csv))

# A legacy X25519 identity, for peers older than age 1.3 (such as Debian
# 12's age 1.1.1): files to it could be decrypted by a future quantum
# computer, so making one, and encrypting to it, warns once per session.
legacy <- tw_keygen(pq = FALSE)
legacy
legacy_file <- file.path(work, "legacy-key.txt")
tw_write_identity(legacy, legacy_file)
legacy_lines <- readLines(legacy_file)
legacy_lines[2]                                 # the public key
startsWith(legacy_lines[3], "AGE-SECRET-KEY-1") # the secret line, not shown
sealed <- tw_encrypt("The owls are not what they seem.", legacy, armor = TRUE)
tw_decrypt(sealed, legacy_file, as = "text")

# One identity may hold keys of both types; a file, though, goes to
# X25519 or to hybrid recipients, never to both (it would be no stronger
# than X25519).
both <- tw_identity(list(key_file, legacy_file))
both
tw_decrypt(tw_encrypt("either key opens its own files", id), both, as = "text")
try(tw_encrypt("refused", list(id, legacy)))

# The post-quantum policy of AGE_PQC_REQUIRED, from the environment
# variable or this option: YES refuses X25519 recipients and files with
# X25519 stanzas, before any work.
options(tarnwell.pqc_required = "YES")
try(tw_decrypt(sealed, legacy))
tw_inspect(sealed)
options(tarnwell.pqc_required = NULL)

# An identity never travels through R's serialisation: one that comes back
# from saveRDS() (or the workspace, or a worker process) has no keys, and
# says what to do.
back <- unserialize(serialize(id, NULL))
back
try(tw_decrypt(sealed, back))

# A passphrase round trip; the low work factor keeps the demonstration quick
# (the default, 18, is the one to use for real data).
locked <- tw_encrypt("meet at the lighthouse", passphrase = "correct horse battery staple",
                     work_factor = 10)
tw_decrypt(locked, passphrase = "correct horse battery staple", as = "text")

# A key file protected by a passphrase: an armored age file holding the key
# file's text, as `age-keygen | age -p -a` writes it. Only tw_identity()
# takes its passphrase; other functions ask for it in an interactive session.
protected <- file.path(work, "key.age")
tw_write_identity(id, protected, passphrase = "key file passphrase", work_factor = 10)
readLines(protected)[1]
id3 <- tw_identity(protected, passphrase = "key file passphrase")
identical(tw_recipients(id3), recipient)

# A recipients file, as `age -R` reads it: it goes wherever recipients go,
# and so does a key file (its identities' recipients).
team <- file.path(work, "team.txt")
writeLines(c("# the team", recipient, "", tw_recipients(tw_keygen())), team)
tw_read_recipients(team)
for_team <- tw_encrypt("to the whole team", c(team, key_file))
try(tw_encrypt("refused", c(team, legacy_file)))   # hybrid and X25519 recipients
bad <- file.path(work, "bad.txt")
writeLines(c("# a typo on line 2", "age1notarecipient"), bad)
try(tw_read_recipients(bad))

# What a file shows without any key: its stanzas and sizes.
tw_inspect(for_team)
tw_inspect(locked)
tw_inspect(tw_encrypt("hybrid", id))$post_quantum
damaged <- for_team
damaged[40] <- as.raw(33)   # a "!" in the first stanza's share
try(tw_inspect(damaged))

unlink(work, recursive = TRUE)

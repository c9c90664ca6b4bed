# A short tour of tarnwell.
library(tarnwell)

id <- tw_keygen()
class(id)

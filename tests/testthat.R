library(testthat)
library(tarnwell)

test_check("tarnwell")

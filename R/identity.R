#' Generate a new identity
#'
#' Creates a fresh X25519 identity (secret key). The key stays inside the
#' native library; R code only ever holds a handle to it.
#'
#' @return An identity object of class `tarnwell_identity`.
#' @export
#' @examples
#' id <- tw_keygen()
tw_keygen <- function() {
  new_identity(unwrap(.Call(age_c_keygen)))
}

new_identity <- function(handle) {
  structure(list(handle = handle), class = "tarnwell_identity")
}

# Make variables added to the package's own (src/Makevars) for its build
# in the portable configuration (make portable, through R_MAKEVARS_USER):
# the platform layer without the Linux additions, as on other POSIX systems.
PKG_CPPFLAGS += -DTW_PORTABLE

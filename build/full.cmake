# The full build: ploda, with directory recursion.
set(PLODA_FULL_NAME ploda)
set(PLODA_FULL_DEFINITIONS "")

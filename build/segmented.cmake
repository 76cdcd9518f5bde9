# The segmented build: ploda16. Every large array is its own object of at most
# 64 KB, buffer indices are 16-bit and there is no directory recursion.
set(PLODA_SEGMENTED_NAME ploda16)
set(PLODA_SEGMENTED_DEFINITIONS PLODA_SEGMENTED)

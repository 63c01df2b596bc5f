# Deployment settings of test builds: made-up values that only the local test
# cloud knows (tests/support). Read before the real settings, so a value given
# on the command line still wins.

set(QUARVO_ENCRYPTED_AUTH_KEY "PtYgjmUhBel31iEl2hpChYgCfrL1spNxnyVmihA/2O76UMFxFkM/R5Kjp1vRt+1fjORS/6ilI8ihN5KXSc7Tvo/hBKqFYY/kv5ZJr3J1TWDtkwtDDb+xHKas1VOqg6YYZYn9ZhyiA4uoRgnatmUdjAWtGSU8po+799NksnRH9ucAUsdMlHUvTCQCyEZDz/TddJ8HyS5SUkCnD8zRA9a9SkpXz9w3QlY7Zkuvqdt7s8Stqcbnr3yBdGBL" CACHE STRING "")
set(QUARVO_SEALED_BOX_SERVER_PUBLIC_KEY_B64 "hX2e0oIx4SXpQIy5vqes3VyA3fpfdoxI0MrPQDTF+AU=" CACHE STRING "")
set(QUARVO_GA_MEASUREMENT_ID "G-TESTMEASURE" CACHE STRING "")
set(QUARVO_SKYVAULT_API_KEY "AIzaEPH1qhT61qtc4xatws8phP9nhFyJfm5di4P" CACHE STRING "")
set(QUARVO_SKYVAULT_AUTH_DOMAIN "demo-test.firebaseapp.com" CACHE STRING "")
set(QUARVO_SKYVAULT_PROJECT_ID "demo-test" CACHE STRING "")
set(QUARVO_SKYVAULT_STORAGE_BUCKET "demo-test.appspot.com" CACHE STRING "")
set(QUARVO_SKYVAULT_MESSAGING_SENDER_ID "100000000001" CACHE STRING "")
set(QUARVO_SKYVAULT_APP_ID "1:100000000001:web:0000000000000000000000" CACHE STRING "")
set(QUARVO_SKYVAULT_MEASUREMENT_ID "G-TESTWEBAPP" CACHE STRING "")
set(QUARVO_SKYVAULT_REGION "us-central1" CACHE STRING "")
# No package index: the start-up check of test builds meets a closed loopback port.
set(QUARVO_PACKAGE_INDEX_URL "http://127.0.0.1:9" CACHE STRING "")

# The secret half of the sealed-box key pair above; only the functions stand-in reads it.
set(QUARVO_TEST_SEALED_BOX_SECRET_KEY_B64 "gyowxtTmTfn1c5ybpwi+6lUI1o/RkSdmBsGenN6Qyok=" CACHE STRING "")

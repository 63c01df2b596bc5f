# Deployment settings, supplied at build time: cmake -DQUARVO_ENCRYPTED_AUTH_KEY=... .
# They are empty unless the build sets them; their values never live in the source tree.

set(QUARVO_ENCRYPTED_AUTH_KEY "" CACHE STRING "Client credential sent on every cloud-function call")
set(QUARVO_SEALED_BOX_SERVER_PUBLIC_KEY_B64 "" CACHE STRING "Backend X25519 public key (standard base64) for sealed request bodies")
set(QUARVO_GA_MEASUREMENT_ID "" CACHE STRING "Measurement id put into analytics events")

set(QUARVO_SKYVAULT_API_KEY "" CACHE STRING "Cloud project web-SDK setting apiKey")
set(QUARVO_SKYVAULT_AUTH_DOMAIN "" CACHE STRING "Cloud project web-SDK setting authDomain")
set(QUARVO_SKYVAULT_PROJECT_ID "" CACHE STRING "Cloud project web-SDK setting projectId")
set(QUARVO_SKYVAULT_STORAGE_BUCKET "" CACHE STRING "Cloud project web-SDK setting storageBucket")
set(QUARVO_SKYVAULT_MESSAGING_SENDER_ID "" CACHE STRING "Cloud project web-SDK setting messagingSenderId")
set(QUARVO_SKYVAULT_APP_ID "" CACHE STRING "Cloud project web-SDK setting appId")
set(QUARVO_SKYVAULT_MEASUREMENT_ID "" CACHE STRING "Cloud project web-SDK setting measurementId")
set(QUARVO_SKYVAULT_REGION "" CACHE STRING "Region of the cloud project's functions")

# Hosts of the cloud services (public names, not secrets). The functions host is
# "<region>-<project id>" followed by the functions domain.
set(QUARVO_IDENTITY_TOOLKIT_HOST "identitytoolkit.googleapis.com" CACHE STRING "Host of the identity service")
set(QUARVO_SECURE_TOKEN_HOST "securetoken.googleapis.com" CACHE STRING "Host of the token service")
set(QUARVO_FIRESTORE_HOST "firestore.googleapis.com" CACHE STRING "Host of the document database's REST API")
set(QUARVO_FUNCTIONS_DOMAIN ".cloudfunctions.net" CACHE STRING "Domain of the cloud functions' host names, with its leading dot")

set(QUARVO_DOCS_URL "https://quarvo.dev/docs" CACHE STRING "Address of the product documentation page")
set(QUARVO_TERMS_URL "https://quarvo.dev/terms" CACHE STRING "Address of the product's terms and conditions page")
set(QUARVO_README_URL "" CACHE STRING "Address of the product README (Markdown) read for the command reference")
set(QUARVO_PACKAGE_INDEX_URL "https://pypi.org" CACHE STRING "Base address of the package index's JSON API, asked for newer releases")

# quarvo_cxx_literal(<out-var> <value>): <value> as the body of a C++ string literal.
function(quarvo_cxx_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# quarvo_settings_source(<template> <output>): configures <template> with every
# setting above available as <NAME>_LITERAL (escaped for a C++ string literal).
function(quarvo_settings_source template output)
  foreach(name IN ITEMS ENCRYPTED_AUTH_KEY SEALED_BOX_SERVER_PUBLIC_KEY_B64 GA_MEASUREMENT_ID
                        SKYVAULT_API_KEY SKYVAULT_AUTH_DOMAIN SKYVAULT_PROJECT_ID SKYVAULT_STORAGE_BUCKET
                        SKYVAULT_MESSAGING_SENDER_ID SKYVAULT_APP_ID SKYVAULT_MEASUREMENT_ID SKYVAULT_REGION
                        DOCS_URL TERMS_URL README_URL PACKAGE_INDEX_URL
                        IDENTITY_TOOLKIT_HOST SECURE_TOKEN_HOST FIRESTORE_HOST FUNCTIONS_DOMAIN
                        TEST_SEALED_BOX_SECRET_KEY_B64)
    quarvo_cxx_literal(QUARVO_${name}_LITERAL "${QUARVO_${name}}")
  endforeach()
  configure_file("${template}" "${output}" @ONLY)
endfunction()

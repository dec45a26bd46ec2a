# The values that say which build this is. Each is a cache setting so packagers can
# override it (-DVF_BUILD_VERSION=...); the code normalises them at run time.
set(VF_BUILD_VERSION "2.3.4" CACHE STRING "Application version")
set(VF_BUILD_VERSION_CODE "404" CACHE STRING "Monotonic version code")
set(VF_BUILD_PLATFORM "linux" CACHE STRING "Platform token")
set(VF_BUILD_ARCH "x86_64" CACHE STRING "Architecture token")
set(VF_BUILD_PACKAGE_KIND "tar" CACHE STRING "Package kind")
set(VF_BUILD_CHANNEL "stable" CACHE STRING "Distribution channel")
set(VF_BUILD_UPDATE_MODE "self_hosted" CACHE STRING "Update mode")
set(VF_BUILD_STORE_ID "" CACHE STRING "Store identifier (store-managed builds)")
# The service's public web origin used when the configuration names none. The default is a
# reserved example domain: deployments and tests point the configuration at their service.
set(VF_SERVICE_ORIGIN "https://app.vorlenfile.example" CACHE STRING "Default service origin")

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_metadata_values.h.in
    ${PROJECT_BINARY_DIR}/generated/desktop_client/build_metadata_values.h @ONLY)

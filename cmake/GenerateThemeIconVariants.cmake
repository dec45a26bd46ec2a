# cmake -DTHEME=<DesktopTheme.qml> -DASSETS=<folder of the plain icons> -DOUTPUT=<lumen folder>
#       -P GenerateThemeIconVariants.cmake
# Writes "dark-<icon>" and "light-<icon>" for each themed icon: the plain artwork with its one
# colour replaced by its role's dark or light value, read from the theme itself so the two
# cannot drift apart.

set(VF_THEMED_ICONS
    chevron-down.svg=muted
    password-eye.svg=ink
    password-eye-off.svg=ink
    source-file.svg=positive
    source-folder.svg=info
    vault-locked.svg=warning
    vault-unlocked.svg=positive
    settings-account.svg=accent
    settings-advanced.svg=accent
    settings-device.svg=accent
    settings-performance.svg=accent
    nav-vorlen-transfer.svg=ink
    nav-vorlen-transfer-selected.svg=accentText
    nav-transfers.svg=ink
    nav-transfers-selected.svg=accentText
    nav-teams.svg=ink
    nav-teams-selected.svg=accentText
    nav-vault.svg=ink
    nav-vault-selected.svg=accentText
)
# The plain files' own colour.
set(VF_PLAIN_ICON_COLOUR "#5b5e6e")

file(READ "${THEME}" theme_text)
file(MAKE_DIRECTORY "${OUTPUT}")
foreach(entry IN LISTS VF_THEMED_ICONS)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 icon)
    list(GET pair 1 role)
    string(REGEX MATCH
        "readonly property color ${role}: dark \\? \"(#[0-9a-f]+)\" : \"(#[0-9a-f]+)\""
        found "${theme_text}")
    if(NOT found)
        message(FATAL_ERROR "${THEME}: no dark and light values for the role ${role}")
    endif()
    set(dark_value "${CMAKE_MATCH_1}")
    set(light_value "${CMAKE_MATCH_2}")
    file(READ "${ASSETS}/${icon}" artwork)
    string(FIND "${artwork}" "${VF_PLAIN_ICON_COLOUR}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${ASSETS}/${icon} does not use the plain colour ${VF_PLAIN_ICON_COLOUR}")
    endif()
    string(REPLACE "${VF_PLAIN_ICON_COLOUR}" "${dark_value}" dark_artwork "${artwork}")
    string(REPLACE "${VF_PLAIN_ICON_COLOUR}" "${light_value}" light_artwork "${artwork}")
    file(WRITE "${OUTPUT}/dark-${icon}" "${dark_artwork}")
    file(WRITE "${OUTPUT}/light-${icon}" "${light_artwork}")
endforeach()

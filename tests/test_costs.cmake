# Seconds each long test took in a full run. ctest starts the dearest test first when it knows
# the cost, so on two cores the long ones overlap the short ones instead of running last and
# alone; a fresh build folder has no cost data of its own. A test missing here counts as cheap.
# vf_add_test and its kin apply these at the end of each folder (cmake/VorlenFile.cmake).
set(VF_TEST_COSTS
    native_relay_cloud_peer_test           372
    native_relay_cloud_fault_seeds_test    200
    native_relay_vault_test                183
    desktop_agent_vault_test               165
    native_relay_cloud_transport_test      152
    desktop_agent_relay_kill_process_test  116
    native_relay_vault_peer_test           105
    native_relay_fault_seeds_test          90
    native_relay_download_test             87
    native_relay_receive_test              71
    native_relay_transport_test            71
    desktop_agent_relay_process_test       66
    desktop_app_controller_real_agent_test 65
    desktop_client_vault_client_test       55
    desktop_app_shell_qml_test             53
    desktop_app_vault_qml_test             50
    desktop_agent_relay_test               45
    devservice_test                        42
    desktop_app_launch_agent_test          40
    desktop_agent_vault_process_test       40
    native_relay_cloud_peer_e2e_test       37
    desktop_agent_auth_process_test        31
    native_relay_cloud_keyring_test        25
    native_relay_test                      24
    desktop_app_relay_end_to_end_qml_test  24
    native_relay_e2e_test                  22
    with_test_keyring_test                 21
    desktop_app_controller_test            20
    desktop_client_test                    18
    desktop_app_relay_qml_test             18
    desktop_app_teams_qml_test             17
    native_relay_peer_crash_test           16
    desktop_app_teams_end_to_end_qml_test  13
    native_relay_cloud_test                11
    desktop_app_settings_qml_test          11
    desktop_ipc_test                       11
    desktop_agent_auth_service_test        11
)

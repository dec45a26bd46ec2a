# Seconds each long test took in a full run. ctest starts the dearest test first when it knows
# the cost, so on two cores the long ones overlap the short ones instead of running last and
# alone; a fresh build folder has no cost data of its own. A test missing here counts as cheap.
# vf_add_test and its kin apply these at the end of each folder (cmake/VorlenFile.cmake).
set(VF_TEST_COSTS
    desktop_agent_cloud_kill_process_test       169
    desktop_agent_vault_test                    151
    desktop_agent_vault_process_test            145
    desktop_agent_relay_kill_process_test       137
    desktop_app_vault_qml_test                  120
    native_relay_cloud_fault_seeds_test         99
    desktop_agent_cloud_process_test            84
    native_relay_vault_peer_test                77
    desktop_app_vault_tools_end_to_end_qml_test 75
    native_relay_cloud_peer_test                73
    desktop_agent_relay_process_test            69
    desktop_agent_cloud_test                    69
    desktop_agent_relay_test                    67
    native_relay_fault_seeds_test               66
    native_relay_cloud_transport_test           62
    desktop_app_shell_qml_test                  60
    desktop_app_controller_real_agent_test      55
    native_relay_vault_test                     52
    desktop_app_controller_test                 49
    devservice_test                             47
    desktop_app_launch_agent_test               44
    desktop_agent_auth_process_test             37
    desktop_app_relay_end_to_end_qml_test       33
    native_relay_download_test                  31
    native_relay_receive_test                   25
    desktop_app_cloud_end_to_end_qml_test       24
    native_relay_transport_test                 23
    desktop_app_teams_qml_test                  23
    desktop_app_relay_qml_test                  21
    native_relay_cloud_peer_e2e_test            20
    desktop_app_teams_end_to_end_qml_test       16
    desktop_app_settings_qml_test               16
    native_relay_cloud_keyring_test             15
    native_relay_test                           15
    with_test_keyring_test                      15
    native_relay_peer_crash_test                14
    desktop_app_vault_end_to_end_qml_test       14
    desktop_client_test                         13
    desktop_client_vault_client_test            13
    desktop_agent_teams_test                    13
    native_relay_e2e_test                       12
)

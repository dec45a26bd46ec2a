# Seconds each long test took in a full run. ctest starts the dearest test first when it knows
# the cost, so on two cores the long ones overlap the short ones instead of running last and
# alone; a fresh build folder has no cost data of its own. A test missing here counts as cheap.
# vf_add_test and its kin apply these at the end of each folder (cmake/VorlenFile.cmake).
set(VF_TEST_COSTS
    desktop_agent_cloud_kill_process_test       140
    vault_sync_two_devices_test                 300
    desktop_app_vault_qml_test                  82
    desktop_agent_vault_process_test            70
    native_relay_cloud_peer_test                58
    native_relay_vault_test                     57
    native_relay_cloud_transport_test           54
    native_relay_cloud_fault_seeds_test         53
    desktop_agent_vault_test                    51
    desktop_app_vault_tools_end_to_end_qml_test 48
    desktop_app_vault_tools_transfers_end_to_end_qml_test 48
    native_relay_vault_peer_test                46
    desktop_app_relay_end_to_end_qml_test       44
    desktop_agent_relay_kill_process_test       43
    desktop_agent_relay_process_test            41
    desktop_app_shell_qml_test                  35
    desktop_agent_cloud_process_test            34
    devservice_test                             33
    native_relay_receive_test                   31
    vault_sync_agent_process_test               30
    native_relay_cloud_peer_e2e_test            29
    desktop_app_vault_sync_end_to_end_qml_test  34
    desktop_agent_relay_test                    28
    desktop_agent_cloud_test                    27
    native_relay_fault_seeds_test               24
    desktop_app_controller_test                 24
    desktop_app_controller_real_agent_test      21
    desktop_app_launch_agent_test               18
    desktop_app_teams_end_to_end_qml_test       18
    native_relay_download_test                  17
    desktop_app_relay_qml_test                  16
    desktop_app_cloud_end_to_end_qml_test       16
    desktop_agent_auth_process_test             15
    desktop_app_teams_qml_test                  14
    native_relay_cloud_keyring_test             14
    native_relay_peer_crash_test                14
    native_relay_transport_test                 13
    desktop_agent_auth_service_test             13
    vault_sync_engine_test                      13
    desktop_client_vault_client_test            13
    desktop_app_settings_qml_test               11
    desktop_app_vault_end_to_end_qml_test       11
    native_relay_test                           10
    desktop_ipc_test                            10
    native_relay_e2e_test                       9
    desktop_client_test                         8
    with_test_keyring_test                      8
)

# Seconds each long test took in a full run. ctest starts the dearest test first when it knows
# the cost, so on two cores the long ones overlap the short ones instead of running last and
# alone; a fresh build folder has no cost data of its own. A test missing here counts as cheap.
# vf_add_test and its kin apply these at the end of each folder (cmake/VorlenFile.cmake).
# Figures of one whole run, three at once on a loaded machine; the longest from the last
# two-core measure, and the window's screen programs, which compute more than they wait, at
# their two-core share of it. The relay library's program, the engine's shards, the Syncthing
# pair and the transport program took two to four times their old figures in two-core measures
# on a loaded host, and then started among the last.
set(VF_TEST_COSTS
    vault_sync_two_devices_test                           130
    desktop_app_vault_sync_end_to_end_qml_test            137
    desktop_agent_cloud_kill_process_test                 117
    desktop_app_vault_qml_test                            87
    desktop_agent_vault_process_test                      78
    native_relay_cloud_peer_test                          78
    native_relay_vault_test                               36
    desktop_agent_vault_test                              71
    native_relay_cloud_transport_test                     43
    native_relay_cloud_fault_seeds_test                   61
    desktop_app_shell_qml_test                            56
    desktop_agent_cloud_process_test                      51
    vault_sync_agent_process_test                         43
    devservice_test                                       28
    desktop_agent_cloud_test                              42
    desktop_agent_relay_process_test                      42
    native_relay_vault_peer_test                          42
    desktop_app_vault_tools_transfers_end_to_end_qml_test 39
    desktop_app_vault_tools_end_to_end_qml_test           37
    native_relay_receive_test                             35
    vault_sync_engine_test                                30
    desktop_agent_relay_kill_process_test                 32
    native_relay_fault_seeds_test                         32
    desktop_app_controller_test                           31
    desktop_app_relay_end_to_end_qml_test                 30
    desktop_agent_relay_test                              29
    desktop_app_vault_end_to_end_qml_test                 29
    with_test_keyring_test                                29
    syncthing_pair_script_test                            30
    desktop_app_controller_real_agent_test                28
    native_relay_cloud_peer_e2e_test                      28
    desktop_app_cloud_end_to_end_qml_test                 25
    desktop_app_teams_end_to_end_qml_test                 24
    desktop_agent_auth_process_test                       18
    native_relay_cloud_keyring_test                       18
    desktop_app_launch_agent_test                         17
    native_relay_download_test                            16
    desktop_client_test                                   15
    desktop_app_relay_qml_test                            14
    desktop_app_window_layout_1024x700_qml_test           19
    desktop_app_window_layout_1180x760_qml_test           19
    desktop_app_window_layout_1440x900_qml_test           20
    desktop_client_vault_client_test                      13
    scripts_run_test                                      6
    native_relay_e2e_test                                 13
    native_relay_test                                     45
    native_relay_transport_test                           18
    desktop_agent_auth_service_test                       11
    desktop_agent_teams_test                              11
    desktop_app_teams_qml_test                            10
    desktop_ipc_test                                      10
    native_relay_peer_crash_test                          10
    desktop_app_settings_qml_test                         7
)

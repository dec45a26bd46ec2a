# Seconds each long test took in a full run. ctest starts the dearest test first when it knows
# the cost, so on two cores the long ones overlap the short ones instead of running last and
# alone; a fresh build folder has no cost data of its own. A test missing here counts as cheap.
# vf_add_test and its kin apply these at the end of each folder (cmake/VorlenFile.cmake).
set(VF_TEST_COSTS
    desktop_agent_vault_test               165
    native_relay_cloud_fault_seeds_test    161
    desktop_agent_cloud_kill_process_test  150
    desktop_agent_relay_kill_process_test  114
    desktop_app_vault_qml_test             95
    native_relay_vault_test                92
    native_relay_vault_peer_test           85
    desktop_agent_cloud_process_test       76
    native_relay_cloud_transport_test      72
    desktop_agent_vault_process_test       64
    desktop_agent_relay_process_test       55
    native_relay_cloud_peer_test           54
    native_relay_fault_seeds_test          51
    desktop_app_shell_qml_test             46
    desktop_app_launch_agent_test          40
    native_relay_download_test             39
    devservice_test                        37
    desktop_app_vault_tools_end_to_end_qml_test37
    desktop_agent_relay_test               35
    native_relay_transport_test            32
    native_relay_receive_test              32
    desktop_agent_auth_process_test        32
    desktop_app_controller_real_agent_test 28
    desktop_client_vault_client_test       22
    native_relay_cloud_peer_e2e_test       19
    desktop_app_controller_test            16
    desktop_agent_cloud_test               16
    desktop_app_relay_qml_test             15
    desktop_app_relay_end_to_end_qml_test  15
    desktop_app_teams_qml_test             14
    desktop_app_settings_qml_test          11
    desktop_app_cloud_end_to_end_qml_test  11
    native_relay_test                      10
    desktop_app_teams_end_to_end_qml_test  10
)

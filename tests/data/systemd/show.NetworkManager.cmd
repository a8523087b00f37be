systemctl show --property=LoadState --property=ActiveState --property=SubState --property=UnitFileState --property=MainPID --property=ExecMainPID --no-pager -- NetworkManager

systemctl status --no-pager -l -- nginx-tamro-test.service

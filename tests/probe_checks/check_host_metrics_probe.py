#!/usr/bin/env python3
"""host_metrics_probe: the overall status, Windows link speeds, virtual
interfaces, KeepZero numbers and socket statistics."""
import unittest

from check_probes import ProbeCase, Row, table

WMIC = ("Name                                    Speed\r\n"
        "Intel(R) Ethernet Connection            1000000000\r\n"
        "\r\n"
        "WAN Miniport (IP)\r\n")


@table([
    Row("yellow_at_70", ["status", "70", "0", "0"], out='{"bottleneck":"cpu","status":"yellow"}'),
    Row("red_at_90", ["status", "0", "90", "0"], out='{"bottleneck":"memory","status":"red"}'),
    Row("green_below_yellow", ["status", "69.9", "0", "0"], out='{"bottleneck":"","status":"green"}'),
    Row("tie_keeps_cpu", ["status", "95", "95", "0"], out='{"bottleneck":"cpu","status":"red"}'),
    Row("disk_io_device", ["status", "10", "10", "10", "--diskio", "92", "sda"],
        out='{"bottleneck":"disk_io:sda","status":"red"}'),
    Row("tcp_retransmissions", ["status", "10", "10", "10", "--network", "80", "tcp_retrans"],
        out='{"bottleneck":"network:tcp_retrans","status":"yellow"}'),
    Row("own_thresholds", ["status", "15", "0", "0", "--yellow", "10", "--red", "20"],
        out='{"bottleneck":"cpu","status":"yellow"}'),
    Row("status_bad_number", ["status", "x", "0", "0"], code=2, out=""),
    Row("gbps", ["linkspeed", "1 Gbps"], out="1000"),
    Row("mbps", ["linkspeed", "866.7 Mbps"], out="866.7"),
    Row("kbps", ["linkspeed", "100 Kbps"], out="0.1"),
    Row("no_unit", ["linkspeed", "1000"], out="0"),
    Row("wmic", ["wmic"], stdin=WMIC, out='{"Intel(R) Ethernet Connection":1000}'),
    Row("virtual_lo", ["virtual", "lo"], out="true"),
    Row("virtual_docker", ["virtual", "docker0"], out="true"),
    Row("virtual_veth", ["virtual", "veth12"], out="true"),
    Row("virtual_vmnet", ["virtual", "vmnet8"], out="true"),
    Row("virtual_loopback", ["virtual", "Loopback Pseudo-Interface 1"], out="true"),
    Row("virtual_apple", ["virtual", "apple0"], out="true"),
    Row("virtual_case_sensitive", ["virtual", "LO0"], out="false"),
    Row("keepzero_zero", ["keepzero", "0"], out="0.0"),
    Row("keepzero_fraction", ["keepzero", "12.5"], out="12.5"),
    Row("keepzero_whole", ["keepzero", "3"], out="3.0"),
    Row("keepzero_not_a_number", ["keepzero", "abc"], out='invalid number: "abc"', code=1),
    Row("connstats_tcp_and_udp", ["connstats"],
        stdin='[{"laddr":"10.0.0.1","type":1,"status":"ESTABLISHED"},{"laddr":"10.0.0.1","type":2,"status":"NONE"}]',
        out='{"all":{"connections":2,"established":1,"listening":0,"udp":1},'
            '"tcp":{"10.0.0.1":{"connections":1,"established":1}}}'),
    Row("connstats_not_json", ["connstats"], stdin="[", code=1, re=r"."),
    Row("usage", [], code=2, out=""),
])
class HostMetricsProbe(ProbeCase):
    probe = "host_metrics_probe"


if __name__ == "__main__":
    unittest.main()

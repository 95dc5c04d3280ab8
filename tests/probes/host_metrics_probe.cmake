ruvo_probe(host_metrics_probe DEPS framework_modules_metrics_host_overall framework_modules_metrics_host_network
                                   framework_modules_metrics_host_cpu)

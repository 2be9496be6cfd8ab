"""Proves the Debian package under a real systemd, on each Debian release
operators run (scripts/systemd-test is the entry point):

  main               the run: the packages, the roots, each root's scenarios
  roots              the scratch roots, bootstrapped once per recipe and cached
  container          systemd booted as PID 1 of its own namespaces on an overlay
  repository         the signed APT repository served on 127.0.0.1
  apt                apt and dpkg inside the root
  service            the packaged service as the host sees it
  tools              the example Puppet module and Ansible role, run inside
  host               a booted root as the scenarios see it
  scenarios          the order the scenarios play in
  package_scenarios  installed, upgraded, removed, purged
  service_scenarios  started, reloaded, stopped, restarted
  tool_scenarios     the Puppet module and the Ansible role
"""

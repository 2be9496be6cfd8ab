# puppet apply --modulepath=examples/puppet examples/puppet/site.pp
# (or this module on a Puppet server's modulepath, with these node
# definitions in its site manifest). Hosts by cohort, as the Ansible example.
node /^web\d+\.example\.org$/ {
  class { 'tq_vaskory':
    cohort          => 'web',
    generation      => 12,
    march_interval  => 60,
    fragments       => { '50-rollout.yml' => { 'generation' => 13 } },
    purge_fragments => true,
  }
}

node 'db1.example.org' {
  class { 'tq_vaskory':
    cohort          => 'db',
    generation      => 4,
    march_interval  => 30,
    purge_fragments => true,
  }
}

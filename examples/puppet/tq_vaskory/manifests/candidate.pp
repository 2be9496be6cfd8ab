# @summary Checks every file to be installed, alone and all together, before
#   any live file changes.
#
# `tq-vaskory -check-config` reads one file and never conf.d. So the files are
# staged here: each one as it will be installed, and their combination (the
# main file's keys, then each fragment's in load order) as one more file, each
# written only when the check passes. A failure here stops the run before the
# live files, so a candidate that is valid alone but not together, or valid
# together only because a later file overrides a bad value, never reaches the
# host.
#
# @api private
class tq_vaskory::candidate {
  $dir = $tq_vaskory::candidate_dir

  File {
    owner => $tq_vaskory::owner,
    group => $tq_vaskory::group,
  }

  # Staged copies of fragments no longer wanted go.
  file { [$dir, "${dir}/conf.d"]:
    ensure  => directory,
    mode    => '0755',
    recurse => true,
    purge   => true,
    force   => true,
  }

  $header = @("HEADER")
    # Not read by tq-vaskory: ${tq_vaskory::config_dir}/tq-vaskory.yml with its
    # conf.d fragments as one file, as Puppet checked them together.
    | HEADER
  file { "${dir}/combined.yml":
    ensure       => file,
    mode         => '0644',
    content      => epp('tq_vaskory/settings.yml.epp', {
        'settings' => $tq_vaskory::combined,
        'header'   => $header.chomp,
    }),
    validate_cmd => $tq_vaskory::check,
  }

  file { "${dir}/tq-vaskory.yml":
    ensure       => file,
    mode         => '0644',
    content      => $tq_vaskory::main_text,
    validate_cmd => $tq_vaskory::check,
  }

  $tq_vaskory::fragment_texts.each |$name, $text| {
    file { "${dir}/conf.d/${name}":
      ensure       => file,
      mode         => '0644',
      content      => $text,
      validate_cmd => $tq_vaskory::check,
    }
  }
}

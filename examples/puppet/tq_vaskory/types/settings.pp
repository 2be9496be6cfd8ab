# The keys of one configuration file, each typed as the file needs it written.
# Which values are acceptable (march_interval 1..3600, the log levels, the
# address form) is the executable's to say: the module checks every candidate
# with `tq-vaskory -check-config` instead of keeping a copy of those rules.
type Tq_vaskory::Settings = Struct[{
  Optional[march_interval] => Integer,
  Optional[generation]     => Integer,
  Optional[cohort]         => String,
  Optional[log_level]      => String,
  Optional[listen_addr]    => String,
  Optional[blocker]        => Boolean,
  Optional[oh_no]          => Boolean,
}]

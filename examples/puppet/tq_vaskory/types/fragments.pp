# conf.d drop-ins by file name. The service loads only names ending in .yml,
# and a name is a single path component.
type Tq_vaskory::Fragments = Hash[Pattern[/\A[^\/]+\.yml\z/], Tq_vaskory::Settings]

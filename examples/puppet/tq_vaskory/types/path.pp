# An absolute path.
type Tq_vaskory::Path = Pattern[/\A\/./]

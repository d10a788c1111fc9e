module quillarn-host-go

go 1.19

# cmake -DPROGRAM=... [-DEMULATOR="qemu-aarch64 ..."] -DVERSION=... -DSUMMARY=... -DDESCRIPTION=... -DOUTPUT=....1.gz
#       -P make_manpage.cmake
# The manual page: the program's own --help, verbatim, framed by what man(1) expects, so
# the page lists exactly the commands the program has; a cross-built program runs under
# EMULATOR. The date follows SOURCE_DATE_EPOCH.

separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
execute_process(COMMAND ${emulator} "${PROGRAM}" --help OUTPUT_VARIABLE help RESULT_VARIABLE status
                COMMAND_ERROR_IS_FATAL ANY)

# roff text: backslashes printed as such, "-" as the minus of option names, and a line
# that starts with a control character kept as text.
function(roff_escape out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(REGEX REPLACE "\n+$" "" help "${help}")
roff_escape(help "${help}")
roff_escape(description "${DESCRIPTION}")
# NAME's text starts in lower case, as man pages' do.
string(SUBSTRING "${SUMMARY}" 0 1 first)
string(SUBSTRING "${SUMMARY}" 1 -1 rest)
string(TOLOWER "${first}" first)
set(summary "${first}${rest}")
string(TIMESTAMP date "%Y-%m-%d" UTC)

string(CONCAT page
  ".TH KUBECTL\\-KESTREL 1 \"${date}\" \"kubectl\\-kestrel v${VERSION}\" \"User Commands\"\n"
  ".SH NAME\n"
  "kubectl\\-kestrel \\- ${summary}\n"
  ".SH SYNOPSIS\n"
  ".B kubectl kestrel\n"
  ".I command\n"
  ".RI [ flags ]\n"
  ".br\n"
  ".B kubectl\\-kestrel\n"
  ".I command\n"
  ".RI [ flags ]\n"
  ".SH DESCRIPTION\n"
  "${description}\n"
  ".PP\n"
  "kubectl runs the program as its \\fBkestrel\\fR plugin when it is on the \\fBPATH\\fR.\n"
  ".SH COMMANDS\n"
  ".nf\n"
  "${help}\n"
  ".fi\n"
  ".PP\n"
  "Each command lists its flags with \\fB\\-\\-help\\fR, e.g. \\fBkubectl kestrel login \\-\\-help\\fR.\n"
  ".SH SEE ALSO\n"
  ".BR kubectl (1)\n")

get_filename_component(dir "${OUTPUT}" DIRECTORY)
get_filename_component(name "${OUTPUT}" NAME_WLE)
file(WRITE "${dir}/${name}" "${page}")
execute_process(COMMAND gzip -9nc "${dir}/${name}" OUTPUT_FILE "${OUTPUT}" COMMAND_ERROR_IS_FATAL ANY)

# A program's --help as help2man should read it: the "Examples:" block moved to the end,
# since help2man's EXAMPLES section runs from that heading to the end of the text, and one
# example a paragraph, so that help2man does not run them together. Used as
#   PROGRAM --help | awk -f help-for-man.awk
/^Examples:$/ { in_examples = 1; examples = "Examples:\n"; next }
in_examples && /^  / { examples = examples $0 "\n\n"; next }
{ in_examples = 0; print }
END { if (examples != "") printf "\n%s", examples }

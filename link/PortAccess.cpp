/*
 * Works out from stat, access, the group database and lock records whether a device node could be
 * used. NodeAccessOf runs the checks in order: existence, character device, permission, then a
 * lock holder; the first that fails decides both the fault and its text. The helpers that word the
 * advice, the holder and the kind of node can also be called on their own. Nothing is kept between
 * calls, so an answer holds only for the moment it was taken.
 */
#ifndef _WIN32

#include "link/PortAccess.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace korvane {

namespace {

// The groups that distributions give serial ports to: joining one gives its ports, and
// nothing else.
bool IsSerialGroup(const std::string& group) { return group == "dialout" || group == "uucp"; }

// The node's name with its number as a udev pattern: ttyUSB0 -> ttyUSB[0-9]*.
std::string KernelPattern(const std::string& node) {
  std::string name = node.substr(node.rfind('/') + 1);
  // In ttyUSB12 the last character that is no digit is at 5, so digits is 6 and ttyUSB is kept.
  // For a name of digits only, npos + 1 wraps to 0 and the pattern is just [0-9]*.
  const size_t digits = name.find_last_not_of("0123456789") + 1;
  if (digits < name.size()) name = name.substr(0, digits) + "[0-9]*";
  return name;
}

long LockHolder(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  if (FILE* locks = std::fopen("/proc/locks", "r")) {
    char line[256];
    long found = 0;
    while (found == 0 && std::fgets(line, sizeof line, locks)) {
      // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"
      char kind[16], mode[16], access[16];
      long pid = 0;
      unsigned majorNumber = 0, minorNumber = 0;
      unsigned long inode = 0;
      // The skipped ordinal is not counted, so a full line gives 7 fields; device numbers are
      // hexadecimal, the inode decimal. The line of a process still waiting for a lock has "->"
      // before the kind, which shifts the fields and fails the match, so a waiter is not taken for
      // the holder.
      if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid, &majorNumber, &minorNumber,
                      &inode) == 7 &&
          inode == st.st_ino && majorNumber == major(st.st_dev) && minorNumber == minor(st.st_dev))
        found = pid;
    }
    std::fclose(locks);
    // A pid below 1 names no process (an open file description lock is listed with -1), so the
    // lock files are tried next.
    if (found > 0) return found;
  }
  const std::string base = path.substr(path.rfind('/') + 1);
  // Signal 0 delivers nothing and only asks whether the process exists; EPERM means that it does,
  // under another user.
  for (const char* folder : {"/run/lock/", "/var/lock/"}) {
    if (FILE* lock = std::fopen((std::string(folder) + "LCK.." + base).c_str(), "r")) {
      long pid = 0;
      const bool read = std::fscanf(lock, "%ld", &pid) == 1;
      std::fclose(lock);
      // A lock file of a process that has gone holds nothing.
      if (read && pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) return pid;
    }
  }
  return 0;
}

}  // namespace

std::string PermissionAdvice(const std::string& node, const std::string& group, unsigned mode) {
  // Joining the group helps only if it has both bits: dialout with 0660 gets the adduser advice,
  // dialout with 0600 the udev rule.
  const bool groupMayUse = (mode & S_IRGRP) != 0 && (mode & S_IWGRP) != 0;
  if (IsSerialGroup(group) && groupMayUse)
    return " (the device belongs to group " + group + "; join it with \"sudo adduser $USER " + group +
           "\" and log in again)";
  return " (the device is not open to users" + (group.empty() ? std::string() : ": its group is " + group) +
         "; a udev rule gives it to the serial ports' group, for example the line SUBSYSTEM==\"tty\", "
         "KERNEL==\"" +
         KernelPattern(node) +
         "\", GROUP=\"dialout\", MODE=\"0660\" in "
         "/etc/udev/rules.d/60-serial-korvane.rules, then \"sudo udevadm trigger\", \"sudo adduser $USER "
         "dialout\" and log in again)";
}

std::string HolderText(const std::string& path) {
  const long pid = LockHolder(path);
  return pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string();
}

std::string NotSerialText(const std::string& path) {
  struct stat st {};
  std::string kind = "not a serial port";
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      kind = "a folder, not a serial port";
    else if (S_ISREG(st.st_mode))
      kind = "a regular file, not a serial port";
    else if (S_ISCHR(st.st_mode))
      kind = "a device that is not a terminal, not a serial port";
  }
  return path + ": " + kind;
}

NodeAccess NodeAccessOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {PortFault::NotFound, path + ": no such device"};
  if (!S_ISCHR(st.st_mode)) return {PortFault::NotSerial, NotSerialText(path)};
  if (access(path.c_str(), R_OK | W_OK) != 0) {
    const group* owner = getgrgid(st.st_gid);
    // A group id without an entry in the database leaves the name empty, and the advice then
    // leaves the group out.
    const std::string name = owner != nullptr && owner->gr_name != nullptr ? owner->gr_name : "";
    return {PortFault::NoPermission, path + ": permission denied" + PermissionAdvice(path, name, st.st_mode)};
  }
  if (const std::string holder = HolderText(path); !holder.empty())
    return {PortFault::Busy, path + ": busy, held by another program" + holder};
  return {};
}

}  // namespace korvane

#endif  // _WIN32

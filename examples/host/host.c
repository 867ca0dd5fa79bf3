/*
 * A host that uses kvarc the way a file scanner does: it asks whether a file
 * is an archive, lists it, extracts every entry and looks at it, and "cleans"
 * an entry by putting other contents in its place.
 *
 *   host ARCHIVE WORKDIR [WORD]
 *
 * Every entry is extracted into WORKDIR; an entry whose contents hold WORD
 * (default "EICAR") stands for a finding and is replaced, in a copy of the
 * archive made in WORKDIR, by a short note. The copy is then listed and the entry
 * extracted again to show the change. Exit status 0 when everything that
 * was tried worked (a read-only archive is not changed), 1 otherwise.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kvarc.h"

#define PATH_CHARS 1024

static void join(char *out, const char *dir, const char *name) {
  snprintf(out, PATH_CHARS, "%s/%s", dir, name);
}

/* The last component of an entry name: what kvArcExtract names the file. */
static const char *last_component(const char *name) {
  const char *last = name;
  for (const char *p = name; *p; ++p) {
    if (*p == '/' || *p == '\\') last = p + 1;
  }
  return last;
}

static const char *word = "EICAR";

static int contains_finding(const char *path) {
  char buf[4096 + 256];
  const size_t wlen = strlen(word);
  size_t kept = 0, n;
  int found = 0;
  FILE *f = fopen(path, "rb");
  if (!f) return 0;
  while (!found && (n = fread(buf + kept, 1, 4096, f)) > 0) {
    size_t len = kept + n;
    for (size_t i = 0; i + wlen <= len; ++i) {
      if (memcmp(buf + i, word, wlen) == 0) {
        found = 1;
        break;
      }
    }
    /* keep the tail, so that a word across two reads is still seen */
    kept = len < wlen ? len : wlen - 1;
    memmove(buf, buf + len - kept, kept);
  }
  fclose(f);
  return found;
}

static int copy_file(const char *from, const char *to) {
  char buf[65536];
  size_t n;
  int ok = 1;
  FILE *in = fopen(from, "rb");
  FILE *out = in ? fopen(to, "wb") : NULL;
  if (!in || !out) ok = 0;
  while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) {
    if (fwrite(buf, 1, n, out) != n) ok = 0;
  }
  if (in) fclose(in);
  if (out && fclose(out) != 0) ok = 0;
  return ok;
}

/* Opens path into a zero-filled handle with a private work directory. */
static int open_archive(ArcHandle *h, const char *path, const char *workdir) {
  memset(h, 0, sizeof *h);
  kvArcSetWorkSpace(h, workdir);
  if (!kvArcOpenArch(h, 1, path)) {
    printf("  open failed: status %u\n", (unsigned)kvArcGetCompStatus(h));
    kvArcCloseArch(h);
    return 0;
  }
  return 1;
}

/* Extracts every entry into dir and returns how many failed; the name of
 * the first entry with a finding goes to finding (empty when none). */
static int extract_all(ArcHandle *h, const char *dir, char *finding, size_t finding_size) {
  ArcFindData find;
  char names[64][ARC_PATH_CHARS];
  int count = 0, failed = 0;
  memset(&find, 0, sizeof find);
  /* Names stay valid until the next find-first; a host that extracts while
   * it lists may use them directly, this one copies a few. */
  for (uint32_t r = kvArcFindFirst(h, &find); r == ARC_STATUS_OK && count < 64;
       r = kvArcFindNext(h, &find)) {
    snprintf(names[count++], ARC_PATH_CHARS, "%s", find.entry_name);
  }
  finding[0] = '\0';
  for (int i = 0; i < count; ++i) {
    const char *name = names[i];
    char path[PATH_CHARS];
    size_t len = strlen(name);
    if (len == 0 || name[len - 1] == '/' || name[len - 1] == '\\') continue; /* a directory */
    find.entry_name = name;
    if (!kvArcExtract(h, &find, dir)) {
      printf("  %s: not extracted, status %u\n", name, (unsigned)kvArcGetCompStatus(h));
      ++failed;
      continue;
    }
    join(path, dir, last_component(name));
    if (contains_finding(path)) {
      printf("  %s: finding\n", name);
      if (!finding[0]) snprintf(finding, finding_size, "%s", name);
    } else {
      printf("  %s: clean\n", name);
    }
  }
  return failed;
}

int main(int argc, char **argv) {
  ArcHandle h;
  ArcFindData find;
  uint32_t type = 0, status = 0;
  char finding[ARC_PATH_CHARS], copy[PATH_CHARS], note[PATH_CHARS], again[PATH_CHARS];
  int failed;
  if (argc < 3 || argc > 4 || (argc == 4 && (argv[3][0] == '\0' || strlen(argv[3]) > 255))) {
    fprintf(stderr, "usage: host ARCHIVE WORKDIR [WORD]\n");
    return 2;
  }
  const char *archive = argv[1], *workdir = argv[2];
  if (argc == 4) word = argv[3];

  /* 1. Detect. */
  const uint32_t supported = kvArcGetTypeInfoEx(archive, &type, &status);
  printf("%s: type %u, status %u, %s\n", archive, (unsigned)type, (unsigned)status,
         supported ? "an archive" : "not an archive kvarc reads");
  if (!supported) return 1;

  /* 2. List and extract. */
  if (!open_archive(&h, archive, workdir)) return 1;
  failed = extract_all(&h, workdir, finding, sizeof finding);
  kvArcCloseArch(&h); /* also removes the handle's work directory */
  if (!finding[0]) return failed ? 1 : 0;

  /* 3. Replace the entry with the finding, in a copy of the archive. */
  join(copy, workdir, "cleaned_copy");
  snprintf(copy + strlen(copy), PATH_CHARS - strlen(copy), "%s",
           strrchr(archive, '.') ? strrchr(archive, '.') : "");
  join(note, workdir, "note.txt");
  FILE *f = fopen(note, "w");
  /* At least 150 bytes once packed: smaller files are not taken for archives. */
  if (!f ||
      fputs("The contents of this entry were removed by the host, because they held what the\n"
            "host looks for. The rest of the archive is as it was; the entry keeps its name.\n",
            f) < 0 ||
      fclose(f) != 0 ||
      !copy_file(archive, copy)) {
    fprintf(stderr, "host: cannot prepare the copy in %s\n", workdir);
    return 1;
  }
  if (!open_archive(&h, copy, workdir)) return 1;
  memset(&find, 0, sizeof find);
  find.entry_name = finding;
  if (!kvArcReplace(&h, &find, note)) {
    if (kvArcGetCompStatus(&h) == ARC_STATUS_READ_ONLY) {
      /* cabinets and self-extracting ZIP archives are never changed */
      printf("  read-only archive: %s is not replaced\n", finding);
      kvArcCloseArch(&h);
      return failed ? 1 : 0;
    }
    printf("  %s: not replaced, status %u\n", finding, (unsigned)kvArcGetCompStatus(&h));
    kvArcCloseArch(&h);
    return 1;
  }
  kvArcCloseArch(&h);
  printf("  %s: replaced in %s\n", finding, copy);

  /* 4. The copy holds the note now. */
  if (!open_archive(&h, copy, workdir)) return 1;
  join(again, workdir, "again");
  find.entry_name = finding;
  const int ok = kvArcExtract2File(&h, &find, again) && !contains_finding(again);
  kvArcCloseArch(&h);
  printf("  %s: %s\n", finding, ok ? "clean after the replacement" : "still not clean");
  return ok && !failed ? 0 : 1;
}

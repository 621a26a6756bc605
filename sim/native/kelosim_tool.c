/* Small helpers the simulator runs inside an appliance.
 *
 *   kelosim_tool sem-value KEY           prints the boot-lock semaphore's value, or "none"
 *   kelosim_tool sem-hold KEY RELEASE    takes the semaphore (as another boot-media writer
 *                                        would: -1 with SEM_UNDO, creating it with value 1),
 *                                        prints "held", waits until the file RELEASE exists
 *
 * Installed under a program's name (a copy at /usr/bin/NAME), it is a descriptor spy:
 * it appends the descriptors it was started with to /.kelosim/fds/NAME, one line per
 * call, then runs the real program, /.kelosim/real/NAME, with the same arguments.
 */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

static int sem_open_or_create(key_t key) {
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        if (semctl(id, 0, SETVAL, 1) != 0) return -1;
        return id;
    }
    return semget(key, 1, 0666);
}

static int spy_descriptors(const char *name, char **argv) {
    /* Listed before anything of the spy's own is opened, apart from the listing itself. */
    char seen[4096] = "";
    size_t used = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir) {
        int own = dirfd(dir);
        struct dirent *entry;
        while ((entry = readdir(dir)) != NULL) {
            if (entry->d_name[0] == '.' || atoi(entry->d_name) == own) continue;
            char link[300], target[256] = "";
            snprintf(link, sizeof(link), "/proc/self/fd/%s", entry->d_name);
            ssize_t n = readlink(link, target, sizeof(target) - 1);
            target[n < 0 ? 0 : n] = '\0';
            int wrote = snprintf(seen + used, sizeof(seen) - used, "%s%s=%s", used ? " " : "", entry->d_name, target);
            if (wrote > 0 && (size_t)wrote < sizeof(seen) - used) used += (size_t)wrote;
        }
        closedir(dir);
    }
    char path[256];
    snprintf(path, sizeof(path), "/.kelosim/fds/%s", name);
    FILE *log = fopen(path, "ae");
    if (log) {
        fprintf(log, "%s\n", seen);
        fclose(log);
    }
    snprintf(path, sizeof(path), "/.kelosim/real/%s", name);
    execv(path, argv);
    perror(path);
    return 127;
}

int main(int argc, char **argv) {
    const char *name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
    if (strcmp(name, "kelosim_tool") != 0) return spy_descriptors(name, argv);
    if (argc >= 3 && strcmp(argv[1], "sem-value") == 0) {
        int id = semget((key_t)strtoul(argv[2], NULL, 0), 1, 0666);
        if (id < 0) {
            puts("none");
            return 0;
        }
        printf("%d\n", semctl(id, 0, GETVAL));
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "sem-hold") == 0) {
        int id = sem_open_or_create((key_t)strtoul(argv[2], NULL, 0));
        struct sembuf take = {0, -1, SEM_UNDO};
        if (id < 0 || semop(id, &take, 1) != 0) {
            perror("sem-hold");
            return 1;
        }
        puts("held");
        fflush(stdout);
        struct stat st;
        while (stat(argv[3], &st) != 0) usleep(10000);
        return 0;
    }
    fprintf(stderr, "usage: kelosim_tool sem-value KEY | sem-hold KEY RELEASE_FILE\n");
    return 2;
}

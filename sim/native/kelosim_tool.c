/* Small helpers the simulator runs inside an appliance.
 *
 *   kelosim_tool sem-value KEY           prints the boot-lock semaphore's value, or "none"
 *   kelosim_tool sem-hold KEY RELEASE    takes the semaphore (as another boot-media writer
 *                                        would: -1 with SEM_UNDO, creating it with value 1),
 *                                        prints "held", waits until the file RELEASE exists
 */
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

int main(int argc, char **argv) {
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

/* The n-body simulation of the Jovian planets in doubles, 1000000 steps, in the order of nbody.st. */
#include <math.h>
struct Body { double x, y, z, vx, vy, vz, mass; };
#define SOLAR_MASS 39.47841760435743
#define DAYS 365.24
/* Masses are fractions of the first body's mass and velocities are unscaled; main multiplies both
   once, before anything else uses them. */
static struct Body bodies[5] = {
    {0, 0, 0, 0, 0, 0, 1},
    {4.84143144246472090, -1.16032004402742839, -0.103622044471123109, 0.00166007664274403694, 0.00769901118419740425,
     -0.0000690460016972063023, 0.000954791938424326609},
    {8.34336671824457987, 4.12479856412430479, -0.403523417114321381, -0.00276742510726862411, 0.00499852801234917238,
     0.0000230417297573763929, 0.000285885980666130812},
    {12.8943695621391310, -15.1111514016986312, -0.223307578892655734, 0.00296460137564761618, 0.00237847173959480950,
     -0.0000296589568540237556, 0.0000436624404335156298},
    {15.3796971148509165, -25.9193146099879641, 0.179258772950371181, 0.00268067772490389322, 0.00162824170038242295,
     -0.0000951592254519715870, 0.0000515138902046611451}};
/* Adds each body's kinetic energy and subtracts mass * mass / distance for each pair. Starting j
   at i + 1 counts a pair once and never pairs a body with itself, which would divide by zero. */
static double energy(void) {
    double e = 0.0;
    for (int i = 0; i < 5; i++) {
        struct Body* b = &bodies[i];
        e = e + 0.5 * b->mass * (b->vx * b->vx + b->vy * b->vy + b->vz * b->vz);
        for (int j = i + 1; j < 5; j++) {
            struct Body* c = &bodies[j];
            double dx = b->x - c->x, dy = b->y - c->y, dz = b->z - c->z;
            e = e - b->mass * c->mass / sqrt(dx * dx + dy * dy + dz * dz);
        }
    }
    return e;
}
int main(void) {
    for (int i = 0; i < 5; i++) {
        struct Body* b = &bodies[i];
        b->vx *= DAYS, b->vy *= DAYS, b->vz *= DAYS, b->mass *= SOLAR_MASS;
    }
    double px = 0, py = 0, pz = 0;
    for (int i = 0; i < 5; i++) px += bodies[i].vx * bodies[i].mass, py += bodies[i].vy * bodies[i].mass, pz += bodies[i].vz * bodies[i].mass;
    /* Gives body 0 the momentum opposite to the sum of the others, so the total is zero and the
       system does not drift. Body 0 started at rest, so it added nothing to the sums. */
    bodies[0].vx = 0.0 - px / SOLAR_MASS, bodies[0].vy = 0.0 - py / SOLAR_MASS, bodies[0].vz = 0.0 - pz / SOLAR_MASS;
    for (int n = 0; n < 1000000; n++) {
        for (int i = 0; i < 5; i++)
            for (int j = i + 1; j < 5; j++) {
                struct Body *a = &bodies[i], *b = &bodies[j];
                double dx = a->x - b->x, dy = a->y - b->y, dz = a->z - b->z;
                double d2 = dx * dx + dy * dy + dz * dz;
                /* The time step 0.01 over the distance cubed: dx, dy and dz still carry one factor
                   of distance, which leaves an inverse-square pull. */
                double mag = 0.01 / (d2 * sqrt(d2));
                double bm = b->mass * mag, m = a->mass * mag;
                a->vx -= dx * bm, a->vy -= dy * bm, a->vz -= dz * bm;
                b->vx += dx * m, b->vy += dy * m, b->vz += dz * m;
            }
        /* Positions move only after all pairs have changed the velocities, so every pull in a step
           is computed from the same positions. */
        for (int i = 0; i < 5; i++) {
            struct Body* b = &bodies[i];
            b->x += 0.01 * b->vx, b->y += 0.01 * b->vy, b->z += 0.01 * b->vz;
        }
    }
    /* The energy is negative, so the negative factor makes t, and with it the exit status,
       positive. */
    long long t = (long long)(energy() * -1000000000.0);
    return (int)(t % 256);
}

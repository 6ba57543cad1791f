#pragma once
// The disk geometry a block device reports (HDIO_GETGEO).
struct hd_geometry {
    unsigned char heads;
    unsigned char sectors;
    unsigned short cylinders;
    unsigned long start;
};

// A JPEG with an Exif block holding an orientation and a GPS location, made
// from a plain JPEG, and a check for whether bytes still carry either.

// The Exif APP1 segment: IFD0 with Orientation and a GPS pointer; the GPS IFD
// with latitude 52° 31' 12" N and longitude 13° 24' 36" E.
export function exifSegment(orientation = 1) {
  const tiff = [];
  const u16 = (n) => [(n >> 8) & 255, n & 255];
  const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
  const entry = (tag, type, count, value) => [...u16(tag), ...u16(type), ...u32(count), ...value];
  // Layout: header (8) | IFD0 at 8: 2 + 2*12 + 4 = 30 → GPS IFD at 38:
  // 2 + 4*12 + 4 = 54 → data at 92: latitude (24), longitude (24).
  const gpsAt = 38;
  const dataAt = 92;
  tiff.push(0x4d, 0x4d, 0x00, 0x2a, ...u32(8));
  tiff.push(...u16(2));
  tiff.push(...entry(0x0112, 3, 1, [...u16(orientation), 0, 0]));
  tiff.push(...entry(0x8825, 4, 1, u32(gpsAt)));
  tiff.push(...u32(0));
  tiff.push(...u16(4));
  tiff.push(...entry(0x0001, 2, 2, [0x4e, 0, 0, 0]));
  tiff.push(...entry(0x0002, 5, 3, u32(dataAt)));
  tiff.push(...entry(0x0003, 2, 2, [0x45, 0, 0, 0]));
  tiff.push(...entry(0x0004, 5, 3, u32(dataAt + 24)));
  tiff.push(...u32(0));
  for (const [d, m, s] of [[52, 31, 12], [13, 24, 36]]) tiff.push(...u32(d), ...u32(1), ...u32(m), ...u32(1), ...u32(s), ...u32(1));
  const body = [0x45, 0x78, 0x69, 0x66, 0, 0, ...tiff];
  return Uint8Array.from([0xff, 0xe1, ...u16(body.length + 2), ...body]);
}

// The JPEG with the Exif segment put right after its start marker.
export function withExif(jpeg, orientation) {
  const bytes = Uint8Array.from(jpeg);
  if (bytes[0] !== 0xff || bytes[1] !== 0xd8) throw new Error("not a JPEG");
  const segment = exifSegment(orientation);
  const out = new Uint8Array(bytes.length + segment.length);
  out.set(bytes.subarray(0, 2), 0);
  out.set(segment, 2);
  out.set(bytes.subarray(2), 2 + segment.length);
  return out;
}

// Whether the bytes still carry an Exif block.
export function carriesExif(bytes) {
  return Buffer.from(bytes).toString("latin1").includes("Exif\0\0");
}

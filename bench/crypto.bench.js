// Secure channel figures: full handshake time between two ends, and seal+open
// throughput of 60 KiB records (the size of a full file chunk).
import { SecureChannel, randomSecret } from "../web/js/secure-channel.js";
import { CHUNK_SIZE } from "../web/js/config.js";
import { encodeChunk, randomId } from "../web/js/messages.js";

const ROOM = "3f2b8c1e-9d4a-4f6b-8a2c-1e5d7f9b0a3c";
const FPS = { creator: "sha-256 AA", joiner: "sha-256 BB" };

async function handshake() {
  const secret = randomSecret();
  const c = new SecureChannel("creator", ROOM, secret, FPS);
  const j = new SecureChannel("joiner", ROOM, secret, FPS);
  const hello = (await c.start()).send;
  await j.start();
  const key = (await j.receive(hello[0])).send;
  const [reveal, cReady] = (await c.receive(key[0])).send;
  const jReady = (await j.receive(reveal)).send[0];
  await j.receive(cReady);
  await c.receive(jReady);
  return [c, j];
}

const now = () => performance.now();

// Handshake time.
for (let i = 0; i < 5; i++) await handshake(); // warm-up
const runs = 50;
const times = [];
for (let i = 0; i < runs; i++) {
  const t0 = now();
  await handshake();
  times.push(now() - t0);
}
times.sort((a, b) => a - b);
console.log(`handshake: median ${times[runs >> 1].toFixed(2)} ms, best ${times[0].toFixed(2)} ms, worst ${times[runs - 1].toFixed(2)} ms (${runs} runs)`);

// Seal + open throughput, one record at a time and with sealing pipelined.
const [c, j] = await handshake();
const chunk = encodeChunk(randomId(), 0, globalThis.crypto.getRandomValues(new Uint8Array(CHUNK_SIZE)));
for (let i = 0; i < 20; i++) await j.receive(await c.seal(chunk));

const records = 800;
let t0 = now();
for (let i = 0; i < records; i++) await j.receive(await c.seal(chunk));
let seconds = (now() - t0) / 1000;
const mb = (records * chunk.length) / 1e6;
console.log(`seal+open, ${chunk.length}-byte records, sequential: ${(mb / seconds).toFixed(1)} MB/s (${records} records, ${(seconds * 1000 / records).toFixed(3)} ms each)`);

t0 = now();
const batch = 16;
for (let i = 0; i < records; i += batch) {
  const frames = await Promise.all(Array.from({ length: batch }, () => c.seal(chunk)));
  await Promise.all(frames.map((f) => j.receive(f)));
}
seconds = (now() - t0) / 1000;
console.log(`seal+open, ${chunk.length}-byte records, ${batch} in flight: ${(mb / seconds).toFixed(1)} MB/s`);

// Draws every composite that the painted benchmark's stacks.json lists with sharp (libvips):
// each layer file over a transparent (4 channels) or black (3 channels) canvas at its place, in
// stacking order, written as a PNG file at zlib level 1, the composites drawn on all cores.
//   node composite.mjs <set folder> <output folder> [parallel composites]
import { readFileSync, mkdirSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import path from 'node:path';
import sharp from 'sharp';

const [setFolder, outFolder, parallelArgument] = process.argv.slice(2);
if (!setFolder || !outFolder) {
  console.error('usage: node composite.mjs <set folder> <output folder> [parallel composites]');
  process.exit(2);
}
const parallel = Number(parallelArgument) || availableParallelism();
const { composites } = JSON.parse(readFileSync(path.join(setFolder, 'stacks.json'), 'utf8'));
mkdirSync(outFolder, { recursive: true });
// One libvips thread per composite, as many composites at once as there are cores.
sharp.concurrency(Number(process.env.PEER_VIPS_THREADS) || 1);
sharp.cache(false);

async function draw(composite) {
  const background = composite.channels === 4 ? { r: 0, g: 0, b: 0, alpha: 0 } : { r: 0, g: 0, b: 0 };
  await sharp({
    create: { width: composite.width, height: composite.height, channels: composite.channels, background },
  })
    .composite(composite.layers.map((layer) => ({
      input: path.join(setFolder, layer.file), left: layer.left, top: layer.top,
    })))
    .png({ compressionLevel: 1, adaptiveFiltering: false })
    .toFile(path.join(outFolder, composite.name + '.png'));
}

let next = 0;
async function worker() {
  while (next < composites.length)
    await draw(composites[next++]);
}
await Promise.all(Array.from({ length: parallel }, worker));
console.log(`sharp ${sharp.versions.sharp} (libvips ${sharp.versions.vips}): ${composites.length} composites, ${parallel} at once`);

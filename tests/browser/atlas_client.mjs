// Loads every sprite sheet that laminor wrote in <folder>/merged/atlas/ with PixiJS in Debian's
// chromium (WebGL through SwiftShader), draws every frame at its anchor where the manifest puts
// the composite's origin, reads the pixels back and compares them with the composite BMP:
// premultiplied colour within 1, alpha exact. The sheets are served from 127.0.0.1, since
// Assets.load cannot fetch file:// addresses.
//
// usage: node atlas_client.mjs <folder>
// Exit status 0 when every frame matches, 1 when one does not or something fails, 77 (skipped)
// when chromium or the npm packages are missing and CI is not set.

import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const folder = path.resolve(process.argv[2] ?? ".");
const kSkipped = 77;

function missing(what) {
  if (process.env.CI) {
    console.error(`${what}, and CI is set: the browser test cannot run`);
    process.exit(1);
  }
  console.error(`${what}: the browser test is skipped`);
  process.exit(kSkipped);
}

// chromium from PATH (Debian's package), never a browser download.
function findChromium() {
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  return null;
}

// A BMP file that laminor wrote (24 or 32 bits, uncompressed, bottom-up) as straight
// blue-green-red-alpha rows, top first; a 24-bit picture is opaque.
function readBmp(file) {
  const bytes = fs.readFileSync(file);
  const width = bytes.readInt32LE(18), height = bytes.readInt32LE(22);
  const bpp = bytes.readUInt16LE(28) / 8, start = bytes.readUInt32LE(10);
  const stride = Math.ceil((width * bpp) / 4) * 4;
  const pixels = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const from = start + (height - 1 - y) * stride + x * bpp, to = (y * width + x) * 4;
      pixels[to] = bytes[from];
      pixels[to + 1] = bytes[from + 1];
      pixels[to + 2] = bytes[from + 2];
      pixels[to + 3] = bpp === 4 ? bytes[from + 3] : 255;
    }
  }
  return { width, height, pixels };
}

const kTypes = { ".mjs": "text/javascript", ".js": "text/javascript", ".json": "application/json",
  ".png": "image/png", ".html": "text/html", ".map": "application/json" };

const kPage = `<!doctype html><meta charset="utf-8"><body><script type="module">
import { Application, Assets, Sprite } from "/pixi/pixi.mjs";
const app = new Application();
await app.init({ width: 16, height: 16, preference: "webgl", backgroundAlpha: 0, antialias: false,
  preserveDrawingBuffer: true, roundPixels: true, resolution: 1 });
document.body.appendChild(app.canvas);
window.loadSheet = async (url) => {
  const sheet = await Assets.load(url);
  sheet.textureSource.scaleMode = "nearest";
  return Object.keys(sheet.textures);
};
// Draws frame \`name\` at its anchor on a transparent canvas of its source size, the anchor at
// (x, y); the canvas's pixels as read back, RGBA rows bottom first, in base64.
window.drawFrame = (url, name, x, y) => {
  const texture = Assets.get(url).textures[name];
  const w = texture.orig.width, h = texture.orig.height;
  app.renderer.resize(w, h);
  const sprite = new Sprite(texture);
  sprite.roundPixels = true;
  sprite.position.set(x, y);
  app.stage.removeChildren();
  app.stage.addChild(sprite);
  app.renderer.render(app.stage);
  const gl = app.renderer.gl;
  const out = new Uint8Array(w * h * 4);
  gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, out);
  sprite.destroy();
  let text = "";
  for (let i = 0; i < out.length; i += 0x8000) text += String.fromCharCode(...out.subarray(i, i + 0x8000));
  return { w, h, pixels: btoa(text) };
};
window.ready = true;
</script>`;

function serve() {
  const roots = { "/pixi/": path.join(here, "node_modules/pixi.js/dist"), "/merged/": path.join(folder, "merged") };
  const server = http.createServer((request, response) => {
    const address = decodeURIComponent(new URL(request.url, "http://127.0.0.1").pathname);
    if (address === "/") {
      response.writeHead(200, { "content-type": "text/html" });
      response.end(kPage);
      return;
    }
    for (const [prefix, root] of Object.entries(roots)) {
      if (!address.startsWith(prefix)) continue;
      const file = path.join(root, address.slice(prefix.length));
      if (!file.startsWith(root + path.sep) || !fs.existsSync(file)) break;
      response.writeHead(200, { "content-type": kTypes[path.extname(file)] ?? "application/octet-stream" });
      response.end(fs.readFileSync(file));
      return;
    }
    response.writeHead(404);
    response.end();
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Compares the drawn frame with the composite: colour premultiplied by alpha within 1, alpha
// exact. The first mismatch, or null.
function mismatch(drawn, composite) {
  if (drawn.w !== composite.width || drawn.h !== composite.height)
    return `drawn ${drawn.w}x${drawn.h}, the composite is ${composite.width}x${composite.height}`;
  const got = Buffer.from(drawn.pixels, "base64");
  for (let y = 0; y < drawn.h; ++y) {
    for (let x = 0; x < drawn.w; ++x) {
      const g = ((drawn.h - 1 - y) * drawn.w + x) * 4, e = (y * drawn.w + x) * 4;
      const a = composite.pixels[e + 3];
      const want = [composite.pixels[e + 2], composite.pixels[e + 1], composite.pixels[e]].map((c) => (c * a) / 255);
      const near = want.every((c, k) => Math.abs(got[g + k] - c) <= 1);
      if (!near || got[g + 3] !== a)
        return `pixel ${x},${y}: drawn RGBA ${[...got.subarray(g, g + 4)]}, wanted about ${want.map(Math.round)},${a}`;
    }
  }
  return null;
}

async function main() {
  let puppeteer;
  try {
    puppeteer = (await import("puppeteer-core")).default;
    fs.accessSync(path.join(here, "node_modules/pixi.js/dist/pixi.mjs"));
  } catch {
    missing("the npm packages are not installed (npm ci in tests/browser)");
  }
  const chromium = findChromium();
  if (chromium === null) missing("chromium is not on PATH (Debian package chromium)");

  const manifest = JSON.parse(fs.readFileSync(path.join(folder, "merged/manifest.json"), "utf8"));
  const origins = new Map(manifest.entries.map((e) => [e.file.replace(/\.[^./]*$/, ""), e.origin]));
  const sheets = fs.readdirSync(path.join(folder, "merged/atlas")).filter((n) => n.endsWith(".json")).sort();
  if (sheets.length === 0) throw new Error("no sheet in merged/atlas");

  const server = await serve();
  const args = ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args });
  let failed = 0, passed = 0;
  try {
    const page = await browser.newPage();
    page.on("pageerror", (error) => console.error("page error:", error.message));
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForFunction("window.ready === true", { timeout: 60000 });
    for (const sheet of sheets) {
      const url = `/merged/atlas/${encodeURIComponent(sheet)}`;
      const names = await page.evaluate((u) => window.loadSheet(u), url);
      for (const name of names) {
        const origin = origins.get(name);
        const composite = readBmp(path.join(folder, "merged", name + ".bmp"));
        const drawn = await page.evaluate((u, n, x, y) => window.drawFrame(u, n, x, y), url, name, origin.x, origin.y);
        const problem = mismatch(drawn, composite);
        if (problem === null) {
          ++passed;
          continue;
        }
        ++failed;
        console.error(`${sheet}: ${name}: ${problem}`);
      }
    }
  } finally {
    await browser.close();
    server.close();
  }
  console.log(`PixiJS drew ${passed + failed} frames of ${sheets.length} sheets`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 && passed > 0 ? 0 : 1);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});

// Holds the window's _NET_WM_ICON, as `xprop -notype 32c` prints it, against the app's icon file:
// one 32 × 32 image whose ARGB values are the file's RGBA pixels. Usage: node
// window_icon_check.mjs <icon.png> <xprop output file>; exits 1 with the first difference.
import { readFileSync } from "node:fs";
import { inflateSync } from "node:zlib";

function rgbaPixels(file) {
  const png = readFileSync(file);
  let offset = 8;
  let width = 0;
  let height = 0;
  const data = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString("latin1", offset + 4, offset + 8);
    const body = png.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[9] !== 6 || body[12] !== 0) throw new Error("the check reads 8-bit RGBA without interlace only");
    } else if (type === "IDAT") {
      data.push(body);
    }
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * 4;
  const pixels = Buffer.alloc(stride * height);
  for (let row = 0; row < height; ++row) {
    const filter = raw[row * (stride + 1)];
    const line = raw.subarray(row * (stride + 1) + 1, (row + 1) * (stride + 1));
    for (let i = 0; i < stride; ++i) {
      const left = i >= 4 ? pixels[row * stride + i - 4] : 0;
      const up = row > 0 ? pixels[(row - 1) * stride + i] : 0;
      const corner = row > 0 && i >= 4 ? pixels[(row - 1) * stride + i - 4] : 0;
      const guess = left + up - corner;
      const near = Math.abs(guess - left) <= Math.abs(guess - up) && Math.abs(guess - left) <= Math.abs(guess - corner)
        ? left : Math.abs(guess - up) <= Math.abs(guess - corner) ? up : corner;
      const add = [0, left, up, (left + up) >> 1, near][filter];
      if (add === undefined) throw new Error(`unknown row filter ${filter}`);
      pixels[row * stride + i] = (line[i] + add) & 0xff;
    }
  }
  return { width, height, pixels };
}

const [iconFile, xpropFile] = process.argv.slice(2);
const expected = rgbaPixels(iconFile);
const text = readFileSync(xpropFile, "utf8");
const equals = text.indexOf("=");
const values = equals < 0 ? [] : text.slice(equals + 1).split(",").map((part) => Number(part.trim()));
if (values[0] !== 32 || values[1] !== 32 || expected.width !== 32 || expected.height !== 32) {
  console.error(`window icon is ${values[0]} x ${values[1]}, the icon file ${expected.width} x ${expected.height}`);
  process.exit(1);
}
if (values.length !== 2 + 32 * 32) {
  console.error(`window icon carries ${values.length - 2} values, not one 32 x 32 image`);
  process.exit(1);
}
for (let i = 0; i < 32 * 32; ++i) {
  const [r, g, b, a] = expected.pixels.subarray(i * 4, i * 4 + 4);
  const argb = ((a << 24) | (r << 16) | (g << 8) | b) >>> 0;
  if (values[2 + i] !== argb) {
    console.error(`pixel ${i % 32},${Math.floor(i / 32)}: window ${values[2 + i]}, icon file ${argb}`);
    process.exit(1);
  }
}

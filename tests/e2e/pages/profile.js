// Exposes the profile module and an image maker to the Chromium tests.
import * as profile from "/js/profile.js";

/** An image file of the given size and type, drawn with a pattern (or noise). */
async function imageFile(width, height, type = "image/png", noise = false) {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d");
  if (noise) {
    const data = ctx.createImageData(width, height);
    for (let i = 0; i < data.data.length; i++) data.data[i] = (Math.random() * 256) | 0;
    ctx.putImageData(data, 0, 0);
  } else {
    ctx.fillStyle = "#ff6a3d";
    ctx.fillRect(0, 0, width, height);
    ctx.fillStyle = "#203040";
    ctx.fillRect(width / 4, height / 4, width / 2, height / 2);
  }
  const blob = await new Promise((done) => canvas.toBlob(done, type));
  return new File([blob], "pic", { type });
}

/** Size of a data URL's image once decoded. */
async function decodedSize(url) {
  const img = new Image();
  img.src = url;
  await img.decode();
  return [img.naturalWidth, img.naturalHeight];
}

window.T = { profile, imageFile, decodedSize };
document.documentElement.dataset.ready = "1";

// Addresses a catalogue sends: an image is shown only from the web or as a
// raster data URL (links go through webLink).

export function safeImage(src: string | undefined): string | undefined {
  return src && /^(https?:\/\/|\/(?!\/)|data:image\/(png|jpeg|gif|webp);)/i.test(src.trim()) ? src.trim() : undefined;
}


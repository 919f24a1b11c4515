/**
 * Writes a text to the clipboard of the web view. A text that is still being fetched is handed to
 * the clipboard at once as a pending item where the web view supports it, so the write keeps the
 * user's click as its permission; a failure of the fetch is the failure of the write.
 */
export async function writeClipboardText(text: string | Promise<string>): Promise<void> {
  const clipboard = typeof navigator === 'undefined' ? undefined : navigator.clipboard;
  if (!clipboard?.writeText) throw new Error('The clipboard is not available.');
  if (typeof text !== 'string' && typeof ClipboardItem !== 'undefined' && typeof clipboard.write === 'function') {
    const written = clipboard.write([
      new ClipboardItem({ 'text/plain': text.then((value) => new Blob([value], { type: 'text/plain' })) }),
    ]);
    try {
      await text;
    } catch (failure) {
      written.catch(() => {});
      throw failure;
    }
    await written;
    return;
  }
  await clipboard.writeText(await text);
}

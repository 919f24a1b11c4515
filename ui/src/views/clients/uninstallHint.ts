// How a desktop client is removed, as far as the program can tell from where it is installed. The
// program never uninstalls a desktop client itself; it only says how.
import { isDesktopClientId } from '../../api/clients';
import type { ClientRecord } from '../../api/types';
import type { DictionaryKey } from '../../i18n';

function isAppImage(path: string | undefined): boolean {
  return typeof path === 'string' && path.toLowerCase().endsWith('.appimage');
}

/**
 * The hint for a desktop client that is installed: an AppImage is one file to delete, anything
 * else came with the system's packages. None for a client that is not installed (there is nothing
 * to remove) and for clients that are not desktop clients (those have their own uninstall).
 */
export function uninstallHintKey(client: Pick<ClientRecord, 'id' | 'installed' | 'path'>): DictionaryKey | null {
  if (!isDesktopClientId(client.id) || client.installed !== true) return null;
  return isAppImage(client.path) ? 'desktopUninstallAppImageHint' : 'desktopUninstallHint';
}

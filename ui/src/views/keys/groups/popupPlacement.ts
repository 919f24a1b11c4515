// Where the group picker's popup goes: below its trigger, or above it when the window's lower
// part is short and the upper part is longer.

export interface TriggerBox {
  top: number;
  bottom: number;
  left: number;
  width: number;
}

export interface PopupPlacement {
  left: number;
  width: number;
  maxHeight: number;
  /** Set when the popup opens downwards. */
  top?: number;
  /** Set when it opens upwards: the distance of its lower edge from the window's bottom. */
  bottom?: number;
}

const margin = 12;
const gap = 4;

export function popupPlacement(trigger: TriggerBox, windowWidth: number, windowHeight: number): PopupPlacement {
  const spaceBelow = windowHeight - trigger.bottom - margin;
  const spaceAbove = trigger.top - margin;
  const upwards = spaceBelow < 200 && spaceAbove > spaceBelow;
  const width = Math.min(windowWidth - 2 * margin, Math.max(trigger.width, 380));
  const left = Math.max(margin, Math.min(trigger.left, windowWidth - width - margin));
  const maxHeight = Math.min(320, Math.max(76, (upwards ? spaceAbove : spaceBelow) - gap));
  return upwards
    ? { left, width, maxHeight, bottom: windowHeight - trigger.top + gap }
    : { left, width, maxHeight, top: trigger.bottom + gap };
}

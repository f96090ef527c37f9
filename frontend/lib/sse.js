// Reading the drop route's stream of server-sent events as it arrives: the text is split at
// blank lines, and each block that begins with "data:" is parsed as JSON; blocks that do not
// parse are skipped. Pure: the caller feeds decoded text pieces in the order they came.

export function makeEventBlocks() {
  let pending = "";
  const parse = (block) => {
    if (!block.startsWith("data:")) return [];
    try {
      return [JSON.parse(block.slice(5))];
    } catch {
      return [];
    }
  };
  const take = (final) => {
    const out = [];
    // A block ends at an empty line; "\r\n" line ends count as "\n".
    pending = pending.replace(/\r\n/g, "\n");
    let at;
    while ((at = pending.indexOf("\n\n")) >= 0) {
      out.push(...parse(pending.slice(0, at)));
      pending = pending.slice(at + 2);
    }
    if (final) {
      if (pending.trim() !== "") out.push(...parse(pending.trim()));
      pending = "";
    }
    return out;
  };
  return {
    // The events completed by this piece of text.
    feed(text) {
      pending += text;
      return take(false);
    },
    // The events of a last block that the stream ended without a blank line after.
    end() {
      return take(true);
    },
  };
}

// Loaded on demand, so the build emits it as its own chunk.
export function lazyGreeting(): string {
  return "lazy chunk loaded";
}

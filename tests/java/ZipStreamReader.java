import java.io.FileInputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.zip.ZipEntry;
import java.util.zip.ZipInputStream;

// Reads a ZIP file front to back as a receiver reading an upload does, with
// java.util.zip.ZipInputStream, which never looks at the central directory:
//
//   ZipStreamReader <archive> <folder>
//
// The content of the n-th entry goes to <folder>/<n> (from 0) and its name, one a line, to
// <folder>/names. Exits with 0 once the whole stream was read, with 1 and the reader's error on
// standard error as soon as an entry cannot be read.
public final class ZipStreamReader {
  public static void main(String[] args) throws Exception {
    Path folder = Paths.get(args[1]);
    StringBuilder names = new StringBuilder();
    String reading = "the first entry";
    try (InputStream file = new FileInputStream(args[0]);
         ZipInputStream zip = new ZipInputStream(file, StandardCharsets.UTF_8)) {
      int index = 0;
      for (ZipEntry entry = zip.getNextEntry(); entry != null; entry = zip.getNextEntry()) {
        reading = entry.getName();
        try (OutputStream out = Files.newOutputStream(folder.resolve(Integer.toString(index)))) {
          zip.transferTo(out);
        }
        names.append(entry.getName()).append('\n');
        ++index;
        reading = "the entry after " + entry.getName();
      }
    } catch (Exception e) {
      System.err.println(reading + ": " + e);
      System.exit(1);
    }
    Files.write(folder.resolve("names"), names.toString().getBytes(StandardCharsets.UTF_8));
  }
}
